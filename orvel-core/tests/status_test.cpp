/*
 * Tests the status record in four groups. The first is the exact TOML text Status::write produces,
 * including the string form it picks for each text. The second is that every hostile text parses
 * back unchanged with toml++. The third is how the file is replaced through a ".part" sibling,
 * including when that fails. The fourth is how note_notifier keeps its recent-notifier list. The
 * helpers written and parse go through a fresh ScratchDir. Table-driven tests name each case with
 * SCOPED_TRACE, so a failure points at the case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "orvel_core/status.h"
#include "scratch_dir.h"

namespace orvel_core {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Writes the record and returns the file's text. A failed write is only a non-fatal failure
// carrying the error's message, so the read still runs and the caller's comparison also fails.
std::string written(const Status& status) {
    ScratchDir dir;
    const auto path = dir / "status.toml";
    const auto result = status.write(path);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return read_file(path);
}

// A parse error fails the test with its description, line and the whole file. It then returns an
// empty table, so the callers' null checks on the arrays stop the test.
toml::table parse(const std::filesystem::path& path) {
    try {
        return toml::parse_file(path.string());
    } catch (const toml::parse_error& error) {
        ADD_FAILURE() << error.description() << " at line " << error.source().begin.line
                      << "\n" << read_file(path);
        return {};
    }
}

// Names "app0" up to "app{count-1}"; a count of zero or less gives an empty list.
std::vector<std::string> names(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("app" + std::to_string(i));
    return out;
}

// One layout case: a trace name, the record, and the whole file expected for it.
struct LayoutCase {
    const char* name;
    Status status;
    const char* file;
};

// Per the cases: an empty host list stays inline as "hosts = []", but any host moves hosts to
// [[hosts]] tables after battery. One notifier stays on the key's line, while several go one per
// line with trailing commas. An unset percentage or serial leaves its key out.
TEST(StatusWrite, LaysTheFileOutExactly) {
    const LayoutCase cases[] = {
        {"fresh record", {}, "hosts = []\nnotifiers = []\n"},
        {"one notifier", {.notifiers = {"mail"}}, "hosts = []\nnotifiers = [\"mail\"]\n"},
        {"several notifiers and a battery",
         {.battery = Battery{.percentage = 85}, .notifiers = {"mail", "chat"}},
         "hosts = []\n"
         "notifiers = [\n"
         "    \"mail\",\n"
         "    \"chat\",\n"
         "]\n"
         "\n"
         "[battery]\n"
         "percentage = 85\n"
         "charging = false\n"
         "low = false\n"},
        {"battery without percentage",
         {.battery = Battery{.charging = true, .low = true}},
         "hosts = []\nnotifiers = []\n\n[battery]\ncharging = true\nlow = true\n"},
        {"two hosts",
         {.hosts = {{"desk", true, true}, {"laptop", false, false}}},
         "notifiers = []\n"
         "\n"
         "[[hosts]]\n"
         "name = \"desk\"\n"
         "paired = true\n"
         "current = true\n"
         "\n"
         "[[hosts]]\n"
         "name = \"laptop\"\n"
         "paired = false\n"
         "current = false\n"},
        {"identity without serial",
         {.about = About{.firmware = "RBM 12.00.B0017", .model = "MX Master 4"}},
         "hosts = []\nnotifiers = []\n\n[about]\nfirmware = \"RBM 12.00.B0017\"\n"
         "model = \"MX Master 4\"\n"},
        {"everything",
         {.battery = Battery{.percentage = 0, .charging = true},
          .hosts = {{"desk", true, false}},
          .notifiers = {"Slack", "org.kde.kdeconnect"},
          .about = About{"RBM 12.00.B0017", "2C31FE70", "MX Master 4"}},
         "notifiers = [\n"
         "    \"Slack\",\n"
         "    \"org.kde.kdeconnect\",\n"
         "]\n"
         "\n"
         "[battery]\n"
         "percentage = 0\n"
         "charging = true\n"
         "low = false\n"
         "\n"
         "[[hosts]]\n"
         "name = \"desk\"\n"
         "paired = true\n"
         "current = false\n"
         "\n"
         "[about]\n"
         "firmware = \"RBM 12.00.B0017\"\n"
         "serial = \"2C31FE70\"\n"
         "model = \"MX Master 4\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.status), c.file);
    }
}

// One text and the exact TOML string written for it.
struct TextCase {
    std::string text;
    std::string value;  // as written after "name = "
};

// Each text lands in the first TOML form that holds it, escapes only as the last resort.
TEST(StatusWrite, WritesEachTextInTheFirstFormThatHoldsIt) {
    const TextCase cases[] = {
        {"", R"("")"},
        {"plain ünïcode ✓", R"("plain ünïcode ✓")"},
        {"tab\there", R"("tab\there")"},
        {R"(say "hi")", R"('say "hi"')"},
        {R"(C:\Users)", R"('C:\Users')"},
        {R"(it's "x")", R"("""it's "x"""")"},
        {R"(""it's"")", R"("""""it's""""")"},
        {R"(it's C:\)", R"('''it's C:\''')"},
        {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
        {"\nleading", "\"\"\"\n\nleading\"\"\""},
        {R"(a"""b')", R"('''a"""b'''')"},
        {R"(a"""b''')", R"("a\"\"\"b'''")"},
        {"bell\a", R"("bell\u0007")"},
        {"del\x7f", R"("del\u007F")"},
        {"c1\u0085", R"("c1\u0085")"},
        {"nul" + std::string(1, '\0'), R"("nul\u0000")"},
        {"cr\r\nlf \\ \"", "\"\"\"\ncr\\r\nlf \\\\ \\\"\"\"\""},
        {"\b\f\x1b", R"("\b\f\u001B")"},
        {"bad \xff\xc3 utf8", "\"bad \uFFFD\uFFFD utf8\""},
    };
    // The single host makes the file start with an empty notifier list and the [[hosts]] header.
    // That leaves the name's value between the prefix and "\npaired = ".
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        const Status status{.hosts = {{c.text, true, false}}};
        const std::string file = written(status);
        const std::string prefix = "notifiers = []\n\n[[hosts]]\nname = ";
        ASSERT_EQ(file.substr(0, prefix.size()), prefix);
        const auto end = file.find("\npaired = ");
        EXPECT_EQ(file.substr(prefix.size(), end - prefix.size()), c.value);
    }
}

// Texts that outside programs can send: every control character, quote and backslash runs,
// line breaks at either end.
std::vector<std::string> hostile_texts() {
    // Quote and backslash runs, texts that look like TOML syntax, line breaks at either end, a
    // byte-order mark, line and paragraph separators, and a character beyond the basic plane.
    std::vector<std::string> texts = {
        "", " ", "'", "\"", "''", "\"\"", "'''", "\"\"\"", "''''''", "\"\"\"\"\"\"",
        "\\", "\\\\", "\\n", "\\u0041", "'\"", "\"'", "x'''y\"\"\"z", "\"x\"", "'x'",
        "\n", "\n\n", "a\n", "\na", "\r\n", "a\rb", "\t", "\t\n\t", "#not a comment",
        "[[hosts]]", "key = \"value\"", "]", "x\"\"", "\"\"x'", "x''\n", "''x\n\"\"\"",
        "\xef\xbb\xbf" "bom", "\u2028\u2029", "\U0001F5B1 mouse", "tab\tand\x7f",
        "\"\n\\", "'\n\"\"\"", "\"\"\"\n'''", "ends with \\", "ends with '\n",
    };
    // Each C0 control, 0x00 to 0x1F, between markers so it is never at an edge.
    for (int c = 0; c < 0x20; ++c) texts.push_back(std::string("ctl ") + char(c) + " end");
    texts.push_back("del \x7f end");
    // Each C1 code point, U+0080 to U+009F, hand-encoded as two UTF-8 bytes. For example, 0x85
    // gives 0xC0|(0x85>>6) = 0xC2, then 0x80|(0x85&0x3F) = 0x85.
    for (char32_t c = 0x80; c < 0xA0; ++c) {
        std::string s = "c1 ";
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
        texts.push_back(s);
    }
    return texts;
}

// Every text goes in both as a host name and as a notifier, so the [[hosts]] tables and the
// several-notifier form are both read back. The about strings mix quotes, a line break, DEL and
// 0x01.
TEST(StatusWrite, ReadsBackAsTheSameTexts) {
    const auto texts = hostile_texts();
    Status status;
    for (const auto& text : texts) {
        status.hosts.push_back({text, true, false});
        status.notifiers.push_back(text);
    }
    status.about = About{"fw\"'\n\\", "\x7f\x01", "'''\"\"\"\n"};

    ScratchDir dir;
    const auto path = dir / "status.toml";
    ASSERT_TRUE(status.write(path).has_value());

    const toml::table table = parse(path);
    const auto* hosts = table["hosts"].as_array();
    const auto* notifiers = table["notifiers"].as_array();
    ASSERT_NE(hosts, nullptr);
    ASSERT_NE(notifiers, nullptr);
    // Sizes are asserted before indexing, so a missing entry stops the test rather than reading
    // out of range.
    ASSERT_EQ(hosts->size(), texts.size());
    ASSERT_EQ(notifiers->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(texts[i]));
        EXPECT_EQ(hosts->at(i).as_table()->at("name").value<std::string>(), texts[i]);
        EXPECT_EQ(notifiers->at(i).value<std::string>(), texts[i]);
    }
    EXPECT_EQ(table["about"]["firmware"].value<std::string>(), status.about->firmware);
    EXPECT_EQ(table["about"]["serial"].value<std::string>(), status.about->serial);
    EXPECT_EQ(table["about"]["model"].value<std::string>(), status.about->model);
}

// A fresh directory for each text, since a single notifier is written in the one-line form that
// the combined test never reaches.
TEST(StatusWrite, ReadsBackASingleHostileNotifier) {
    // The one-name form puts the text inside the brackets on the key's line.
    for (const auto& text : hostile_texts()) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const Status status{.notifiers = {text}};
        ScratchDir dir;
        ASSERT_TRUE(status.write(dir / "status.toml").has_value());
        const toml::table parsed = parse(dir / "status.toml");
        EXPECT_EQ(parsed["notifiers"][0].value<std::string>(), text);
    }
}

// The lone 0xFF and the cut-off three-byte sequence E2 82 become one U+FFFD each, so
// "a\xffb\xe2\x82" reads back as a, U+FFFD, b, U+FFFD.
TEST(StatusWrite, ReplacesInvalidSequencesSoTheFileStaysReadable) {
    const Status status{.notifiers = {"a\xff" "b\xe2\x82"}};
    ScratchDir dir;
    ASSERT_TRUE(status.write(dir / "status.toml").has_value());
    const toml::table table = parse(dir / "status.toml");
    EXPECT_EQ(table["notifiers"][0].value<std::string>(), "a\uFFFDb\uFFFD");
}

// The missing directories are made, and the sibling is gone after a successful write.
TEST(StatusWrite, CreatesMissingDirectoriesAndLeavesNoPartFile) {
    ScratchDir dir;
    const auto path = dir / "run/user/orvel/status.toml";
    ASSERT_TRUE(Status{}.write(path).has_value());
    EXPECT_EQ(read_file(path), "hosts = []\nnotifiers = []\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "run/user/orvel/status.part"));

    // A second write replaces the first whole.
    ASSERT_TRUE(Status{.notifiers = {"mail"}}.write(path).has_value());
    EXPECT_EQ(read_file(path), "hosts = []\nnotifiers = [\"mail\"]\n");
    // The first entry listed in the directory is the status file itself.
    EXPECT_EQ(std::filesystem::directory_iterator(dir / "run/user/orvel")->path(), path);
}

// A directory at the sibling's path makes opening it fail with is_a_directory before anything
// reaches the status file.
TEST(StatusWrite, FailedWriteLeavesThePreviousFile) {
    ScratchDir dir;
    const auto path = dir / "status.toml";
    ASSERT_TRUE(Status{.notifiers = {"old"}}.write(path).has_value());
    const std::string before = read_file(path);

    // The sibling cannot be opened for writing.
    std::filesystem::create_directory(dir / "status.part");
    const auto result = Status{.notifiers = {"new"}}.write(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::is_a_directory);
    EXPECT_EQ(read_file(path), before);
}

// A link at the sibling's path fails the write with too_many_symbolic_link_levels, whether its
// target exists or not. The link is removed after each round so the next one can be planted.
TEST(StatusWrite, PlantedLinksAreNeverWrittenThrough) {
    ScratchDir dir;
    const auto path = dir / "status.toml";
    const auto target = dir / "target", missing = dir / "missing";
    write_file(target, "keep");
    ASSERT_TRUE(Status{.notifiers = {"old"}}.write(path).has_value());
    const std::string before = read_file(path);

    // At the sibling's path, to a file and to none: the write fails and the status stays.
    for (const auto& to : {target, missing}) {
        SCOPED_TRACE(to.string());
        std::filesystem::create_symlink(to, dir / "status.part");
        const auto result = Status{.notifiers = {"new"}}.write(path);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(read_file(path), before);
        std::filesystem::remove(dir / "status.part");
    }
    // At the file's own path: the link is replaced, not written through.
    std::filesystem::remove(path);
    // A link at the status path is replaced by the new file, and the target keeps "keep".
    std::filesystem::create_symlink(target, path);
    ASSERT_TRUE(Status{.notifiers = {"new"}}.write(path).has_value());
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read_file(path), "hosts = []\nnotifiers = [\"new\"]\n");

    EXPECT_EQ(read_file(target), "keep");
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// A non-empty directory at the destination makes the final replace fail. The sibling stays behind,
// already holding the complete text.
TEST(StatusWrite, FailedRenameKeepsTheSibling) {
    ScratchDir dir;
    const auto path = dir / "status.toml";
    write_file(path / "occupied", "");  // a non-empty directory where the file should go
    const auto result = Status{}.write(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(read_file(dir / "status.part"), "hosts = []\nnotifiers = []\n");
}

// A path component that is a regular file stops the write. No directory is made under it, and the
// file is left empty.
TEST(StatusWrite, FailsWithoutWritingWhenTheDirectoryCannotBeMade) {
    ScratchDir dir;
    write_file(dir / "file", "");
    const auto result = Status{}.write(dir / "file/orvel/status.toml");
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "file/orvel"));
    EXPECT_EQ(read_file(dir / "file"), "");
}

// A directory named "status.part" blocks the write to "status", which shows that the sibling's
// name is the file's name plus ".part".
TEST(StatusWrite, NamesTheSiblingAfterTheFile) {
    ScratchDir dir;
    // A name without an extension gets ".part" appended.
    std::filesystem::create_directory(dir / "status.part");
    EXPECT_FALSE(Status{}.write(dir / "status").has_value());
    std::filesystem::remove(dir / "status.part");
    ASSERT_TRUE(Status{}.write(dir / "status").has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "status"));
}

// One note_notifier case: the list before, the name noted, the expected return, and the list
// after.
struct NoteCase {
    const char* name;
    std::vector<std::string> before;
    std::string app;
    bool changed;
    std::vector<std::string> after;
};

// Per the cases: an empty name, or one already first, changes nothing and returns false. Any other
// name goes to the front. The list keeps at most sixteen, dropping the oldest, and names compare
// byte for byte.
TEST(StatusNoteNotifier, KeepsTheMostRecentSixteenOnce) {
    auto sixteen = names(16);
    auto pushed = sixteen;
    pushed.insert(pushed.begin(), "new");
    pushed.pop_back();
    auto third_first = sixteen;
    // Rotates the first three, so app2 comes first, then app0, app1, app3 and the rest.
    std::rotate(third_first.begin(), third_first.begin() + 2, third_first.begin() + 3);

    const NoteCase cases[] = {
        {"empty name", {"a", "b"}, "", false, {"a", "b"}},
        {"already first", {"a", "b"}, "a", false, {"a", "b"}},
        {"first into an empty list", {}, "a", true, {"a"}},
        {"new name in front", {"a", "b"}, "c", true, {"c", "a", "b"}},
        {"third moves first", {"a", "b", "c", "d"}, "c", true, {"c", "a", "b", "d"}},
        {"third of sixteen moves first", sixteen, "app2", true, third_first},
        {"new name pushes the oldest out", sixteen, "new", true, pushed},
        {"byte for byte", {"Mail"}, "mail", true, {"mail", "Mail"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status status{.notifiers = c.before};
        EXPECT_EQ(status.note_notifier(c.app), c.changed);
        EXPECT_EQ(status.notifiers, c.after);
    }
}

// Both copies of "b" go and one is put in front; the others keep their order.
TEST(StatusNoteNotifier, RemovesEveryCopyOfTheName) {
    Status status{.notifiers = {"a", "b", "c", "b"}};
    EXPECT_TRUE(status.note_notifier("b"));
    EXPECT_EQ(status.notifiers, (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace orvel_core
