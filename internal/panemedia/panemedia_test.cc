#include "internal/panemedia/panemedia.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace rorara::panemedia {
namespace {

namespace fs = std::filesystem;

// A PNG header of the given size, padded with zeros to total bytes.
std::string Png(uint32_t w, uint32_t h, size_t total = 64, char fill = 0) {
  std::string d("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<char>((v >> s) & 0xFF));
  }
  d.resize(std::max(total, d.size()), fill);
  return d;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/panemedia-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

void SetAge(const std::string& path, int seconds_ago) {
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= seconds_ago;
  ts[1] = ts[0];
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

TEST(PaneMediaSniff, TypesAndDimensions) {
  EXPECT_EQ(*Sniff(Png(3, 4)), "image/png");
  EXPECT_EQ(*Sniff(std::string("GIF89a\x05\0\x06\0", 10)), "image/gif");
  EXPECT_EQ(*Sniff("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(*Sniff(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_TRUE(Sniff("BM....").error() == ErrNotImage);
  EXPECT_TRUE(Sniff("").error() == ErrNotImage);
  EXPECT_EQ(Dimensions("image/png", Png(640, 480)), (std::pair<int64_t, int64_t>(640, 480)));
  EXPECT_EQ(Dimensions("image/gif", std::string("GIF89a\x05\0\x06\0", 10)),
            (std::pair<int64_t, int64_t>(5, 6)));
  // SOF0 after an APP0 segment: height 0x0102, width 0x0304.
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\x01\x02\x03\x04", 17);
  EXPECT_EQ(Dimensions("image/jpeg", jpeg), (std::pair<int64_t, int64_t>(0x0304, 0x0102)));
}

TEST(PaneMediaStore, PutChunkAndEvict) {
  TempDir t;
  auto store = Store::Open(t.path + "/pane-media", 300);
  // A PNG declared as JPEG is stored as what it is.
  auto a = store->Put("p_1", "image/jpeg", Png(2, 2, 120, 'a'));
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->media_type, "image/png");
  EXPECT_EQ(a->id.size(), 32u);
  EXPECT_TRUE(ValidID(a->id));
  EXPECT_TRUE(fs::exists(t.path + "/pane-media/p_1/" + a->id + ".png"));
  struct stat st {};
  ASSERT_EQ(stat((t.path + "/pane-media/p_1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((t.path + "/pane-media/p_1/" + a->id + ".png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same bytes again: one file, the same record.
  EXPECT_EQ(*store->Put("p_1", "image/png", Png(2, 2, 120, 'a')), *a);
  EXPECT_TRUE(store->Put("p_1", "image/bmp", Png(2, 2)).error() == ErrNotImage);
  EXPECT_EQ(store->Put("../x", "image/png", Png(2, 2)).error().text(), "bad pane id");

  // File times are coarse; a is made the oldest outright.
  SetAge(t.path + "/pane-media/p_1/" + a->id + ".png", 100);
  auto b = store->Put("p_1", "image/png", Png(2, 2, 120, 'b'));
  SetAge(t.path + "/pane-media/p_1/" + b->id + ".png", 50);
  auto other = store->Put("p_2", "image/png", Png(2, 2, 120, 'z'));
  // A third image passes the limit of 300: the oldest (a) goes, the new one stays.
  auto c = store->Put("p_1", "image/png", Png(2, 2, 120, 'c'));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(store->ChunkAt("p_1", a->id, 0).error() == ErrNotFound);
  EXPECT_TRUE(store->ChunkAt("p_1", b->id, 0).ok());
  EXPECT_TRUE(store->ChunkAt("p_2", other->id, 0).ok());

  auto whole = store->ChunkAt("p_1", c->id, 0);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->bytes, 120);
  EXPECT_TRUE(whole->done);
  auto end = store->ChunkAt("p_1", c->id, 120);
  EXPECT_TRUE(end->data.empty());
  EXPECT_TRUE(end->done);
  EXPECT_TRUE(store->ChunkAt("p_1", c->id, 121).error() == ErrBadOffset);
  EXPECT_TRUE(store->ChunkAt("p_1", "ABC", 0).error() == ErrNotFound);
  store->RemovePane("p_1");
  EXPECT_FALSE(fs::exists(t.path + "/pane-media/p_1"));
}

TEST(PaneMediaStore, LargeImageInTwoChunks) {
  TempDir t;
  auto store = Store::Open(t.path);
  auto img = store->Put("p_1", "image/png", Png(10, 10, 602673, 'x'));
  ASSERT_TRUE(img.ok());
  auto first = store->ChunkAt("p_1", img->id, 0);
  EXPECT_EQ(first->data.size(), 524288u);
  EXPECT_FALSE(first->done);
  auto rest = store->ChunkAt("p_1", img->id, 524288);
  EXPECT_EQ(rest->data.size(), 602673u - 524288u);
  EXPECT_TRUE(rest->done);
  EXPECT_TRUE(store->Put("p_1", "image/png", Png(1, 1, kMaxImageBytes + 1)).error() ==
              ErrTooLarge);
}

TEST(PaneMediaAttachments, SaveNamesAndStems) {
  struct Case {
    std::string name, stem;
  } cases[] = {
      {"../../dir/shot one!!.PNG", "shot_one_"},
      {"..\\x\\a.b.png", "a.b"},
      {"", "image"},
      {"...", "image"},
      {"__.png", "image"},
      {"été.png", "_t_"},
      {std::string(100, 'a') + ".png", std::string(80, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(AttachStem(c.name), c.stem) << c.name;
  TempDir t;
  auto att = Attachments::Open(t.path + "/pane-attachments");
  std::string data = Png(1, 1);
  auto path = att->Save("p_1", "shot one!!.PNG", "image/png", data);
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(t.path + "/pane-attachments/p_1"));
  EXPECT_EQ(fs::path(*path).filename().string().size(), 16 + 1 + 9 + 4u);
  EXPECT_TRUE(fs::path(*path).filename().string().ends_with("-shot_one_.png"));
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  EXPECT_TRUE(att->Save("p_1", "x.gif", "image/gif", "not an image").error() == ErrNotImage);
}

TEST(PaneMediaRefs, FindsImageReferences) {
  auto refs = Refs(
      "See ![a](shots/a.png) and [b](<docs/b c.JPG> \"t\"), also (c.gif), `d.webp`.\n"
      "```\nignored.png\n```\n"
      "http://x/y.png data:image/png ~/home.png file:///tmp/e.png a.png a.png notes.txt");
  std::vector<std::string> want = {"shots/a.png", "docs/b c.JPG", "c.gif", "d.webp",
                                   "file:///tmp/e.png", "a.png"};
  EXPECT_EQ(refs, want);
  std::string many;
  for (int i = 0; i < 12; ++i) many += "i" + std::to_string(i) + ".png ";
  EXPECT_EQ(Refs(many).size(), 8u);
  EXPECT_TRUE(Refs("```\nunclosed x.png").empty());
}

TEST(PaneMediaResolve, ConfinedToRoots) {
  TempDir t;
  std::string pane = t.path + "/ws/pane";
  Write(pane + "/shot.png", Png(4, 4));
  Write(t.path + "/outside.png", Png(4, 4));
  Write(pane + "/fake.png", "not an image");
  Write(pane + "/dots..png", Png(5, 5));
  fs::create_symlink(t.path + "/outside.png", pane + "/link.png");
  std::vector<std::string> roots = {pane, t.path + "/ws"};

  auto ok = Resolve("shot.png", pane, roots);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->name, "shot.png");
  EXPECT_EQ(ok->media_type, "image/png");
  EXPECT_TRUE(Resolve("file://" + pane + "/shot.png", "/", roots).ok());
  EXPECT_TRUE(Resolve("file://localhost" + pane + "/shot.png", "/", roots).ok());
  // A name that merely begins with two dots is inside.
  EXPECT_TRUE(Resolve("dots..png", pane, roots).ok());

  struct Case {
    std::string ref;
    Error want;
  } cases[] = {
      {"../../outside.png", ErrOutside},
      {"link.png", ErrOutside},
      {"fake.png", ErrNotImage},
  };
  for (const auto& c : cases) EXPECT_TRUE(Resolve(c.ref, pane, roots).error() == c.want) << c.ref;
  EXPECT_EQ(Resolve("~/x.png", pane, roots).error().text(), "not a local file path");
  EXPECT_EQ(Resolve("file://host/x.png", pane, roots).error().text(), "not a local file path");
  EXPECT_EQ(Resolve("https://x/y.png", pane, roots).error().text(), "not a local file path");
  EXPECT_TRUE(Resolve("shot.png", "relative", roots).error() == ErrOutside);
  EXPECT_TRUE(Resolve("missing.png", pane, roots).error().text().starts_with("panemedia: "));
  // The root folder itself, and a root given relative, hold nothing.
  EXPECT_TRUE(Resolve(pane + "/shot.png", pane, {"ws/pane"}).error() == ErrOutside);
  // A sibling whose name extends the root's is not inside it.
  Write(pane + "2/x.png", Png(1, 1));
  EXPECT_TRUE(Resolve(pane + "2/x.png", pane, {pane}).error() == ErrOutside);
}

}  // namespace
}  // namespace rorara::panemedia
