// The wire form of the repository reads.
#include "internal/git/changes.h"
#include "internal/git/diff.h"
#include "internal/git/log.h"

namespace rorara::git {

using json::kOmitEmpty;

RORARA_JSON_FIELDS(ChangedFile, json::Field("path", &S::Path),
                   json::Field("old_path", &S::OldPath, kOmitEmpty),
                   json::Field("status", &S::Status), json::Field("added", &S::Added, kOmitEmpty),
                   json::Field("removed", &S::Removed, kOmitEmpty),
                   json::Field("binary", &S::Binary, kOmitEmpty));
RORARA_JSON_FIELDS(ChangeTotals, json::Field("added", &S::Added),
                   json::Field("removed", &S::Removed), json::Field("files", &S::Files),
                   json::Field("staged", &S::Staged), json::Field("unstaged", &S::Unstaged),
                   json::Field("untracked", &S::Untracked));
RORARA_JSON_FIELDS(Changes, json::Field("totals", &S::Totals), json::Field("staged", &S::Staged),
                   json::Field("unstaged", &S::Unstaged), json::Field("untracked", &S::Untracked),
                   json::Field("truncated", &S::Truncated, kOmitEmpty));
RORARA_JSON_FIELDS(DiffLine, json::Field("kind", &S::Kind), json::Field("text", &S::Text),
                   json::Field("old", &S::Old, kOmitEmpty), json::Field("new", &S::New, kOmitEmpty),
                   json::Field("no_newline", &S::NoNewline, kOmitEmpty));
RORARA_JSON_FIELDS(Hunk, json::Field("header", &S::Header), json::Field("old_start", &S::OldStart),
                   json::Field("old_lines", &S::OldLines), json::Field("new_start", &S::NewStart),
                   json::Field("new_lines", &S::NewLines), json::Field("lines", &S::Lines));
RORARA_JSON_FIELDS(FileDiff, json::Field("path", &S::Path),
                   json::Field("old_path", &S::OldPath, kOmitEmpty),
                   json::Field("binary", &S::Binary, kOmitEmpty), json::Field("hunks", &S::Hunks),
                   json::Field("truncated", &S::Truncated, kOmitEmpty));
RORARA_JSON_FIELDS(CommitRef, json::Field("name", &S::Name), json::Field("kind", &S::Kind));
RORARA_JSON_FIELDS(Commit, json::Field("hash", &S::Hash), json::Field("parents", &S::Parents),
                   json::Field("author", &S::Author), json::Field("author_time", &S::AuthorTime),
                   json::Field("subject", &S::Subject), json::Field("refs", &S::Refs, kOmitEmpty));
RORARA_JSON_FIELDS(Log, json::Field("head", &S::Head), json::Field("commits", &S::Commits),
                   json::Field("next_cursor", &S::NextCursor, kOmitEmpty));
RORARA_JSON_FIELDS(CommitChanges, json::Field("commit", &S::Commit),
                   json::Field("files", &S::Files),
                   json::Field("truncated", &S::Truncated, kOmitEmpty));

}  // namespace rorara::git
