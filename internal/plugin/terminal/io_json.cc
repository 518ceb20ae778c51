// The answers of terminal_read and terminal_send.
#include "internal/plugin/terminal/read.h"
#include "internal/plugin/terminal/send.h"

namespace rorara::plugin::terminal {

RORARA_JSON_FIELDS(Cursor, json::Field("x", &S::x), json::Field("y", &S::y));

RORARA_JSON_FIELDS(ReadResult, json::Field("text", &S::text), json::Field("cols", &S::cols),
                   json::Field("rows", &S::rows), json::Field("cursor", &S::cursor),
                   json::Field("alt_screen", &S::alt_screen), json::Field("exited", &S::exited),
                   json::Field("exit_code", &S::exit_code));

RORARA_JSON_FIELDS(RetiredReadResult, json::Field("pane_id", &S::pane_id),
                   json::Field("text", &S::text), json::Field("exited", &S::exited),
                   json::Field("exit_code", &S::exit_code), json::Field("retired", &S::retired),
                   json::Field("message", &S::message));

RORARA_JSON_FIELDS(SendResult, json::Field("output", &S::output),
                   json::Field("matched", &S::matched), json::Field("timed_out", &S::timed_out),
                   json::Field("exited", &S::exited), json::Field("cancelled", &S::cancelled));

}  // namespace rorara::plugin::terminal
