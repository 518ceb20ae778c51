#include "internal/server/control/control_frames.h"

#include <gtest/gtest.h>

#include "internal/state/errors.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

TEST(ControlFrames, SpecialFormsDecode) {
  struct Case {
    std::string frame;
    std::vector<std::string> command;
    std::vector<std::string> files;
    std::string error;  // the refusal's message, empty when it decodes
  };
  const Case cases[] = {
      {R"({"id":1,"type":"pane.create","command":"bash"})", {"bash"}, {}, ""},
      {R"({"id":1,"type":"pane.create","command":["bash"]})", {"bash"}, {}, ""},
      {R"({"id":1,"type":"fs.list","files":[{"a":1}]})", {}, {}, ""},
      {R"({"id":1,"type":"fs.list","files":["*.go"]})", {}, {"*.go"}, ""},
      {R"({"id":1,"type":"fs.list","files":"x"})", {}, {}, R"(field "files" has the wrong type)"},
      {R"({"id":1,"type":"queue.update","revision":3})", {}, {}, ""},
      {R"({"id":1,"type":"workspace.update","revision":3})",
       {},
       {},
       R"(field "revision" has the wrong type)"},
      {R"({"ID":4,"Type":"ping","PANE_ID":"p_1"})", {}, {}, ""},
  };
  for (const Case& tc : cases) {
    ControlRequest req;
    Error err = DecodeRequestFrame(tc.frame, req);
    if (!tc.error.empty()) {
      ASSERT_TRUE(err) << tc.frame;
      EXPECT_EQ(MalformedFrameError(err).text(), tc.error) << tc.frame;
      continue;
    }
    ASSERT_FALSE(err) << tc.frame << ": " << err.text();
    EXPECT_EQ(req.command, tc.command) << tc.frame;
    EXPECT_EQ(req.files, tc.files) << tc.frame;
    EXPECT_TRUE(req.revision.empty()) << tc.frame;
  }
  ControlRequest req;
  ASSERT_FALSE(DecodeRequestFrame(R"({"ID":4,"Type":"ping","PANE_ID":"p_1"})", req));
  EXPECT_EQ(req.id, 4);
  EXPECT_EQ(req.pane_id, "p_1");
}

TEST(ControlFrames, ErrorsMapToWireCodesInOnePlace) {
  struct Case {
    Error err;
    std::string frame;
  };
  const Case cases[] = {
      {Coded("conflict", "busy elsewhere", "", state::ErrNotFound),
       R"({"id":3,"type":"error","error":{"code":"conflict","message":"busy elsewhere"}})"},
      {Coded("forbidden", "no", R"({"reason":"x"})"),
       R"({"id":3,"type":"error","error":{"code":"forbidden","message":"no","data":{"reason":"x"}}})"},
      {Errorf("add pane: {}", state::NewCapacityError(64, 64)),
       R"({"id":3,"type":"error","error":{"code":"invalid_state","message":"add pane: )" +
           state::NewCapacityError(64, 64).text() +
           R"(","data":{"reason":"pane_limit","used":64,"max":64}}})"},
      {Errorf("no workspace w_1: {}", state::ErrNotFound),
       R"({"id":3,"type":"error","error":{"code":"not_found","message":"no workspace w_1: not found"}})"},
      {Errorf("x: {}", state::ErrBadRequest),
       R"({"id":3,"type":"error","error":{"code":"bad_request","message":"x: bad request"}})"},
      {Errorf("y: {}", state::ErrInvalidState),
       R"({"id":3,"type":"error","error":{"code":"invalid_state","message":"y: invalid state"}})"},
      {NewError("disk on fire"),
       R"({"id":3,"type":"error","error":{"code":"internal","message":"disk on fire"}})"},
  };
  for (const Case& tc : cases) EXPECT_EQ(ErrorResponse(3, tc.err), tc.frame + "\n");
  EXPECT_EQ(OkResponse(3, ""), "{\"id\":3,\"type\":\"ok\"}\n");
  EXPECT_EQ(OkResponse(3, "{}", RequestTiming{2, 1500}),
            "{\"id\":3,\"type\":\"ok\",\"result\":{},\"timing\":{\"queued_ms\":2,\"handler_ms\":"
            "1500}}\n");
}

TEST(ControlFrames, SharedChecks) {
  EXPECT_FALSE(ValidateCwd(""));
  EXPECT_FALSE(ValidateCwd("/srv/x"));
  EXPECT_EQ(ValidateCwd("a\tb").text(), R"(cwd must be an absolute path, got "a\tb")");
  EXPECT_EQ(RequireArgvCommand(R"({"command":"ls -l"})").text(),
            "command must be an array of words");
  EXPECT_FALSE(RequireArgvCommand(R"({"command":["ls"]})"));
}

}  // namespace
}  // namespace rorara::server
