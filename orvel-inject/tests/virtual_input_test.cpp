/*
 * Tests VirtualInput through a RecordingWriter, which keeps every byte it is offered and can be
 * told to take fewer bytes or to fail, so no uinput device is needed. Each operation is checked as
 * its write calls: the events in one call, then a SYN_REPORT in a second. Other tests cover
 * partial and interrupted writes being finished, a real error stopping the operation, the key set
 * declared for a keymap, and VirtualInput::create failing on a missing node, on a plain file and
 * on a file it cannot access.
 */
#include "orvel_inject/virtual_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <filesystem>
#include <fstream>

#include "key_set.h"
#include "printers.h"
#include "orvel_testing/xkb_text.h"

namespace {

using orvel_inject::InjectError;
using orvel_inject::InputEvent;
using orvel_inject::Keymap;
using orvel_inject::VirtualInput;
using orvel_inject::Writer;
using Batch = std::vector<InputEvent>;

// The synchronisation record that ends every batch.
constexpr InputEvent kSyn{EV_SYN, SYN_REPORT, 0};
constexpr std::uint16_t A = KEY_A, Z = KEY_Z, T = KEY_T, CTRL = KEY_LEFTCTRL, SHIFT = KEY_LEFTSHIFT,
                        ALT = KEY_LEFTALT, META = KEY_LEFTMETA;

// Key events use value 1 for a press and value 0 for a release.
InputEvent down(std::uint16_t k) { return {EV_KEY, k, 1}; }
InputEvent up(std::uint16_t k) { return {EV_KEY, k, 0}; }
InputEvent rel(std::uint16_t axis, std::int32_t v) { return {EV_REL, axis, v}; }

// Records every write call; a queue of canned answers replaces the next calls' results.
struct WriteLog {
    // One scripted result for a single write call. A default Answer takes everything offered,
    // because take is SIZE_MAX and error is the empty errc.
    struct Answer {
        std::size_t take = SIZE_MAX;  // bytes taken, at most what was offered
        std::errc error{};            // or this error
    };
    std::vector<std::vector<std::byte>> offered;  // per call
    std::vector<std::byte> taken;                 // everything written, in order
    // Answers are used front to back, one per write. Once the queue is empty, every call takes all
    // it is offered.
    std::deque<Answer> answers;

    // The events of everything written, checking that each record is 24 bytes with a zero time.
    std::vector<InputEvent> events() const {
        std::vector<InputEvent> out;
        // A trailing piece of a record means a write stopped part-way through an event. This check
        // flags it, and the loop below ignores that piece.
        EXPECT_EQ(taken.size() % sizeof(input_event), 0u);
        for (std::size_t at = 0; at + sizeof(input_event) <= taken.size(); at += sizeof(input_event)) {
            input_event ev;
            // memcpy is used rather than a cast, because a byte buffer gives no alignment
            // guarantee for input_event.
            std::memcpy(&ev, taken.data() + at, sizeof ev);
            EXPECT_EQ(ev.input_event_sec, 0);
            EXPECT_EQ(ev.input_event_usec, 0);
            out.push_back({ev.type, ev.code, ev.value});
        }
        return out;
    }

    // The events of each call, assuming every call took all it was offered.
    std::vector<Batch> calls() const {
        // Each offered buffer is decoded on its own, so a resent remainder would show up as a
        // separate batch.
        std::vector<Batch> out;
        for (const auto& bytes : offered) {
            Batch b;
            for (std::size_t at = 0; at + sizeof(input_event) <= bytes.size(); at += sizeof(input_event)) {
                input_event ev;
                std::memcpy(&ev, bytes.data() + at, sizeof ev);
                b.push_back({ev.type, ev.code, ev.value});
            }
            out.push_back(b);
        }
        return out;
    }
};

// Writes go into a shared WriteLog, so the test can still read the log after the writer has been
// moved into VirtualInput.
class RecordingWriter final : public Writer {
public:
    explicit RecordingWriter(std::shared_ptr<WriteLog> log) : log_(std::move(log)) {}
    std::expected<std::size_t, std::error_code> write(std::span<const std::byte> bytes) override {
        // The offer is logged before the answer is chosen, so failed calls also count in offered.
        log_->offered.emplace_back(bytes.begin(), bytes.end());
        WriteLog::Answer answer;
        if (!log_->answers.empty()) {
            answer = log_->answers.front();
            log_->answers.pop_front();
        }
        // An error takes no bytes, so nothing is added to taken.
        if (answer.error != std::errc{}) return std::unexpected(std::make_error_code(answer.error));
        // Example: an answer with take 30, given a 144-byte offer (six 24-byte records), stores 30
        // bytes and returns 30, which leaves 114 bytes for VirtualInput to send again.
        const std::size_t n = std::min(answer.take, bytes.size());
        log_->taken.insert(log_->taken.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

private:
    std::shared_ptr<WriteLog> log_;
};

// The us keymap is compiled once per process and shared by every test.
const Keymap& us() {
    static const Keymap keymap = Keymap::from_text(orvel_inject_test::layout_text("us")).value();
    return keymap;
}

// Members are initialised in the order they are declared, so log exists before input is given a
// writer that holds it.
struct Device {
    std::shared_ptr<WriteLog> log = std::make_shared<WriteLog>();
    VirtualInput input{us(), std::make_unique<RecordingWriter>(log)};
};

// Each call, two writes: the events, then the SYN_REPORT.
std::vector<Batch> as_calls(const std::vector<Batch>& batches) {
    std::vector<Batch> calls;
    for (const auto& b : batches) {
        calls.push_back(b);
        calls.push_back({kSyn});
    }
    return calls;
}

// Modifiers go down in the order ctrl, shift, alt, meta before the key, and come up in reverse
// after it. press(…, true) sends only the downs and press(…, false) only the ups, each as its own
// synchronised batch. An empty emit makes no calls at all, not even a lone SYN_REPORT.
TEST(VirtualInput, ChordsAsBatches) {
    struct Case {
        const char* what;
        std::function<std::expected<void, InjectError>(VirtualInput&)> run;
        std::vector<Batch> batches;
    } cases[] = {
        {"tap a", [](auto& v) { return v.tap({.key = "a"}); }, {{down(A), up(A)}}},
        {"tap ctrl+shift+z", [](auto& v) { return v.tap({.key = "z", .ctrl = true, .shift = true}); },
         {{down(CTRL), down(SHIFT), down(Z), up(Z), up(SHIFT), up(CTRL)}}},
        {"tap all four modifiers in their order",
         [](auto& v) { return v.tap({.key = "t", .ctrl = true, .shift = true, .alt = true, .meta = true}); },
         {{down(CTRL), down(SHIFT), down(ALT), down(META), down(T), up(T), up(META), up(ALT), up(SHIFT), up(CTRL)}}},
        {"tap a key named in upper case", [](auto& v) { return v.tap({.key = "XF86AudioPlay"}); },
         {{down(KEY_PLAYPAUSE), up(KEY_PLAYPAUSE)}}},
        {"tap a character", [](auto& v) { return v.tap({.key = "-", .ctrl = true}); },
         {{down(CTRL), down(KEY_MINUS), up(KEY_MINUS), up(CTRL)}}},
        {"press ctrl+alt+t", [](auto& v) { return v.press({.key = "t", .ctrl = true, .alt = true}, true); },
         {{down(CTRL), down(ALT), down(T)}}},
        {"release ctrl+alt+t", [](auto& v) { return v.press({.key = "t", .ctrl = true, .alt = true}, false); },
         {{up(T), up(ALT), up(CTRL)}}},
        {"press then release meta+tab",
         [](auto& v) {
             // Returns at the first failure, so that error is reported instead of the release's.
             if (auto r = v.press({.key = "tab", .meta = true}, true); !r) return r;
             return v.press({.key = "tab", .meta = true}, false);
         },
         {{down(META), down(KEY_TAB)}, {up(KEY_TAB), up(META)}}},
        {"a click through emit",
         [](auto& v) {
             // emit passes raw events through unchanged, here button codes that have no keymap
             // name.
             const InputEvent click[] = {down(BTN_LEFT), up(BTN_LEFT)};
             return v.emit(click);
         },
         {{down(BTN_LEFT), up(BTN_LEFT)}}},
        {"emit of nothing writes nothing", [](auto& v) { return v.emit({}); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device d;
        const auto r = c.run(d.input);
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        EXPECT_EQ(d.log->calls(), as_calls(c.batches));
    }
}

// The codes come back in press order, modifiers first.
TEST(VirtualInput, ChordKeysInPressOrder) {
    Device d;
    EXPECT_EQ(d.input.chord_keys({.key = "z", .ctrl = true, .shift = true}).value(),
              (std::vector<std::uint16_t>{CTRL, SHIFT, Z}));
    EXPECT_EQ(d.input.chord_keys({.key = "a"}).value(), (std::vector<std::uint16_t>{A}));
}

// A name the layout lacks fails before anything is written, for tap and for both press directions,
// so no modifier is left held down.
TEST(VirtualInput, AKeyTheLayoutLacksWritesNothing) {
    for (const auto& run : std::vector<std::function<std::expected<void, InjectError>(VirtualInput&)>>{
             [](auto& v) { return v.tap({.key = "F13", .ctrl = true}); },
             [](auto& v) { return v.press({.key = "F13", .ctrl = true}, true); },
             [](auto& v) { return v.press({.key = "F13", .ctrl = true}, false); },
         }) {
        Device d;
        const auto r = run(d.input);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), InjectError::no_such_key("F13"));
        EXPECT_EQ(r.error().message(), "the keyboard layout has no key for `F13`");
        EXPECT_EQ(r.error().cause(), std::nullopt);
        EXPECT_TRUE(d.log->offered.empty());
    }
}

// 120 units make one notch. Each call writes the high-resolution amount exactly as given, and
// writes a whole-notch event only once an axis's remainder reaches ±120. Example: −200 gives −1
// notch and leaves −80; +100 then leaves 20; another +100 reaches 120 and gives one notch.
TEST(VirtualInput, ScrollingCarriesRemaindersAcrossCalls) {
    using Step = std::pair<std::int32_t, std::int32_t>;
    // INT32_MAX is 17895697 notches of 120 with 7 left over. Adding it again to that 7 goes past
    // the int32 range, yet the expected second batch is again 17895697 notches, now with 14 left
    // over.
    const std::int32_t big = INT32_MAX;
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<Batch> batches;  // one per step that writes
    } cases[] = {
        {"one notch", {{120, 0}}, {{rel(REL_WHEEL_HI_RES, 120), rel(REL_WHEEL, 1)}}},
        {"two halves", {{60, 0}, {60, 0}},
         {{rel(REL_WHEEL_HI_RES, 60)}, {rel(REL_WHEEL_HI_RES, 60), rel(REL_WHEEL, 1)}}},
        {"negative keeps its sign", {{-200, 0}, {100, 0}, {100, 0}},
         {{rel(REL_WHEEL_HI_RES, -200), rel(REL_WHEEL, -1)},  // leaves -80
          {rel(REL_WHEEL_HI_RES, 100)},                         // leaves 20
          {rel(REL_WHEEL_HI_RES, 100), rel(REL_WHEEL, 1)}}},
        {"back and forth completes nothing", {{-60, 0}, {60, 0}},
         {{rel(REL_WHEEL_HI_RES, -60)}, {rel(REL_WHEEL_HI_RES, 60)}}},
        {"several notches at once", {{360, 0}}, {{rel(REL_WHEEL_HI_RES, 360), rel(REL_WHEEL, 3)}}},
        {"horizontal", {{0, -120}}, {{rel(REL_HWHEEL_HI_RES, -120), rel(REL_HWHEEL, -1)}}},
        {"both axes, vertical first", {{130, -130}},
         {{rel(REL_WHEEL_HI_RES, 130), rel(REL_WHEEL, 1), rel(REL_HWHEEL_HI_RES, -130), rel(REL_HWHEEL, -1)}}},
        {"axes carry apart", {{60, 90}, {60, 30}},
         {{rel(REL_WHEEL_HI_RES, 60), rel(REL_HWHEEL_HI_RES, 90)},
          {rel(REL_WHEEL_HI_RES, 60), rel(REL_WHEEL, 1), rel(REL_HWHEEL_HI_RES, 30), rel(REL_HWHEEL, 1)}}},
        {"zero writes nothing", {{0, 0}}, {}},
        {"extreme amounts do not overflow", {{big, 0}, {big, 0}},
         {{rel(REL_WHEEL_HI_RES, big), rel(REL_WHEEL, 17895697)},  // leaves 7
          {rel(REL_WHEEL_HI_RES, big), rel(REL_WHEEL, 17895697)}}},  // leaves 14
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device d;
        // Every step must succeed before the calls are compared.
        for (const auto& [v, h] : c.steps) ASSERT_TRUE(d.input.scroll(v, h).has_value());
        EXPECT_EQ(d.log->calls(), as_calls(c.batches));
    }
}

// tap must keep writing until all six events and the SYN_REPORT have been taken, so the decoded
// bytes match the full batch however the writes were split. The count of calls shows how many
// writes were needed. For example, take 30 splits the events over two calls, and the sync adds a
// third. An interrupted call is repeated.
TEST(VirtualInput, PartialWritesAndInterruptionsAreFinished) {
    const Batch chord = {down(CTRL), down(SHIFT), down(Z), up(Z), up(SHIFT), up(CTRL)};
    struct Case {
        const char* what;
        std::deque<WriteLog::Answer> answers;
        std::size_t calls;
    } cases[] = {
        {"all at once", {}, 2},
        {"part of the events, then the rest", {{.take = 30}}, 3},
        {"the events a byte at a time at first", {{.take = 1}, {.take = 1}}, 4},
        {"an interrupted events write", {{.error = std::errc::interrupted}}, 3},
        {"an interrupted synchronisation", {{}, {.error = std::errc::interrupted}}, 3},
        {"part of the synchronisation", {{}, {.take = 8}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device d;
        d.log->answers = c.answers;
        ASSERT_TRUE(d.input.tap({.key = "z", .ctrl = true, .shift = true}).has_value());
        Batch all = chord;
        all.push_back(kSyn);
        EXPECT_EQ(d.log->events(), all);
        EXPECT_EQ(d.log->offered.size(), c.calls);
        // A partial write is followed by exactly the bytes not yet taken.
        if (c.answers.size() && c.answers.front().take == 30) {
            EXPECT_EQ(d.log->offered[1].size(), chord.size() * sizeof(input_event) - 30);
        }
    }
}

// Any error other than an interruption ends the operation at once and is returned as a Write error
// carrying the system message, with no retry and no SYN_REPORT.
TEST(VirtualInput, AFailedWriteEndsTheBatch) {
    {
        Device d;
        d.log->answers = {{.error = std::errc::io_error}};
        const auto r = d.input.tap({.key = "a"});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), InjectError::write(std::make_error_code(std::errc::io_error)));
        EXPECT_EQ(r.error().message(), "could not write to the virtual input device");
        EXPECT_EQ(r.error().cause(), "Input/output error");
        EXPECT_EQ(d.log->offered.size(), 1u) << "no synchronisation after a failed write";
    }
    {
        Device d;
        // The first answer takes exactly one 24-byte record, so only the key press was written
        // before the device went away.
        d.log->answers = {{.take = 24}, {.error = std::errc::no_such_device}};
        const auto r = d.input.tap({.key = "a"});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), InjectError::Kind::Write);
        EXPECT_EQ(d.log->events(), (std::vector<InputEvent>{down(A)})) << "what was written stays written";
    }
    {
        Device d;
        // Here both events went through and only the sync failed, yet the call as a whole still
        // fails.
        d.log->answers = {{}, {.error = std::errc::io_error}};
        EXPECT_FALSE(d.input.tap({.key = "a"}).has_value());
        EXPECT_EQ(d.log->events(), (std::vector<InputEvent>{down(A), up(A)}));
    }
}

// The remainder is updated even though the write failed, so the second 60 completes the notch.
TEST(VirtualInput, RemaindersStayUpdatedWhenTheWriteFails) {
    Device d;
    d.log->answers = {{.error = std::errc::io_error}};
    EXPECT_FALSE(d.input.scroll(60, 0).has_value());
    d.log->offered.clear();
    ASSERT_TRUE(d.input.scroll(60, 0).has_value());
    EXPECT_EQ(d.log->calls(), as_calls({{rel(REL_WHEEL_HI_RES, 60), rel(REL_WHEEL, 1)}}));
}

// <FAR> and <TOP> give codes 800 (808 − 8) and 767 (775 − 8). The key set holds the keymap's codes
// plus a fixed set of keys and buttons, and leaves out any code it cannot hold.
TEST(VirtualInputKeys, KeymapCodesAndTheFixedKeys) {
    const auto keymap = Keymap::from_text(orvel_inject_test::hand_keymap(
                                              "<A> = 38; <FAR> = 808; <TOP> = 775;",
                                              "key <A> { [ a ] }; key <FAR> { [ b ] }; key <TOP> { [ c ] };"))
                            .value();
    ASSERT_EQ(keymap.code("b"), 800);
    ASSERT_EQ(keymap.code("c"), 767);
    const auto keys = orvel_inject::detail::key_set(keymap);
    std::vector<std::size_t> set;
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (keys[k]) set.push_back(k);
    // a, the fixed keys and buttons, and 767; 800 does not fit and is left out.
    EXPECT_EQ(set, (std::vector<std::size_t>{15, 29, 30, 42, 56, 99, 113, 114, 115, 125, 158, 159, 163, 164,
                                             165, 173, 210, 272, 273, 274, 275, 276, 767}));
}

TEST(VirtualInputKeys, EveryCodeOfALayoutIsDeclared) {
    // Every code the us layout resolves must be present in the set built for it.
    const auto keys = orvel_inject::detail::key_set(us());
    for (const auto& [name, code] : us().entries()) EXPECT_TRUE(keys[code]) << name;
}

// Each test gets its own temporary directory, removed afterwards, in which it places the node path
// that create is given.
class VirtualInputCreate : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so tmpl then holds the path of the directory it
        // created.
        char tmpl[] = "/tmp/orvel-uinput-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Counts this process's open descriptors through /proc/self/fd, to show that create closes
    // what it opened. The iterator's own descriptor is counted the same way every time.
    static std::size_t open_descriptors() {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    }

    std::filesystem::path dir_;
};

// A path with no file behind it gives a Uinput error whose system error and cause are ENOENT's.
TEST_F(VirtualInputCreate, AMissingNodeFailsWithTheSystemError) {
    const auto r = VirtualInput::create(us(), dir_ / "uinput");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), InjectError::Kind::Uinput);
    EXPECT_EQ(r.error().system_error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(r.error().message(), "could not create the virtual input device \u2014 check access to /dev/uinput");
    EXPECT_EQ(r.error().cause(), "No such file or directory");
}

// A regular file opens, but it refuses device controls with ENOTTY. create must return that error,
// close the descriptor and write nothing into the file.
TEST_F(VirtualInputCreate, ANodeThatRefusesTheControlsFailsAndIsClosed) {
    const auto node = dir_ / "uinput";
    std::ofstream(node) << "";
    const std::size_t before = open_descriptors();
    const auto r = VirtualInput::create(us(), node);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), InjectError::Kind::Uinput);
    EXPECT_EQ(r.error().system_error(), std::errc::inappropriate_io_control_operation);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(std::filesystem::file_size(node), 0u) << "nothing is written before the device exists";
}

// Without access, create must fail with EACCES. File modes do not bind root, so as root the file
// gets mode 0600 and the child drops to uid and gid 65534 before trying.
TEST_F(VirtualInputCreate, WithoutAccessTheCauseIsThePermissionError) {
    const auto node = dir_ / "uinput";
    std::ofstream(node) << "";
    ::chmod(node.c_str(), ::geteuid() == 0 ? 0600 : 0000);
    // The check runs in a child that is not root, so the file's mode applies.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 100 marks a failed privilege drop and 101 an unexpected success; otherwise the
        // child exits with the errno. _exit keeps the child from running the parent's exit
        // handlers.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(100);
        const auto r = VirtualInput::create(us(), node);
        ::_exit(r ? 101 : r.error().system_error().value());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EACCES);
}

}  // namespace
