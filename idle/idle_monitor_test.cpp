/*
 * Drives IdleMonitor step by step with scripted input, a clock moved by hand and a store that
 * records what it is given, then checks the state, the stored values and the printed lines. Tests
 * on the Monitor fixture mostly use CycleAfter, which moves the time on and runs one cycle. The
 * last two tests check the key map comparison by itself, and the monitor against a virtual X
 * display with a settings file on disk.
 */
#include "idle/idle_monitor.h"

#include <deque>
#include <new>

#include "gtest/gtest.h"
#include "idle/x11_input.h"
#include "platform/profile.h"
#include "platform/testing/temp_dir.h"
#include "tests/testing/virtual_display.h"

namespace nimbal::idle {
namespace {

// Input that a test scripts: each scan or query takes the next planned
// answer, and repeats the last one when the plan runs out.
class ScriptedInput : public InputSource {
 public:
  std::deque<bool> keys;
  // An empty optional stands for a query that fails.
  std::deque<std::optional<PointerPosition>> pointer;
  // With no plan left the answer is false, so a planned key press counts for a single scan and
  // need not be followed by a false.
  bool ScanKeys() override { return Take(keys, false); }
  bool QueryPointer(PointerPosition* p) override {
    std::optional<PointerPosition> next = Take(pointer, last_pointer_);
    // Kept even when empty, so an unreadable pointer stays unreadable until a test plans a new
    // position.
    last_pointer_ = next;
    if (!next) return false;
    *p = *next;
    return true;
  }

 private:
  template <typename T>
  T Take(std::deque<T>& plan, T otherwise) {
    if (plan.empty()) return otherwise;
    T v = plan.front();
    plan.pop_front();
    return v;
  }
  std::optional<PointerPosition> last_pointer_ = PointerPosition{10, 10};
};

// Sleeping only adds to the count, so the two-second probe takes no real time.
class FakeClock : public Clock {
 public:
  uint32_t now = 0;
  uint32_t NowMs() override { return now; }
  void SleepMs(int ms) override { now += static_cast<uint32_t>(ms); }
};

// Keeps successful writes only. A planned exception goes before planned failures and is used up by
// one call.
class RecordingStore : public StateStore {
 public:
  std::vector<std::string> written;
  int failures_left = 0;
  bool throw_next = false;
  bool Write(bool idle) override {
    if (throw_next) {
      throw_next = false;
      // Derives from std::exception, which is what RunCycle catches.
      throw std::bad_alloc();
    }
    if (failures_left > 0) {
      --failures_left;
      return false;
    }
    written.push_back(idle ? "1" : "0");
    return true;
  }
};

class Monitor : public ::testing::Test {
 protected:
  Monitor() : out_(std::tmpfile()), monitor_(input_, clock_, store_, out_) {}
  ~Monitor() override { std::fclose(out_); }

  // Returns everything printed so far, not just the new lines. Reading to the end leaves the file
  // position there, so the monitor's next line is appended.
  std::string Printed() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    for (int c; (c = std::fgetc(out_)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
  }
  // One polling cycle after `ms` more milliseconds.
  void CycleAfter(uint32_t ms) {
    clock_.now += ms;
    monitor_.RunCycle();
  }

  // Members are built in this order: monitor_ comes last because it refers to the three fakes and
  // takes the open out_.
  ScriptedInput input_;
  FakeClock clock_;
  RecordingStore store_;
  std::FILE* out_;
  IdleMonitor monitor_;
};

TEST_F(Monitor, StartUpProbeWritesItsResultWithoutAConsoleLine) {
  struct Case {
    const char* what;
    std::deque<bool> keys;
    std::deque<std::optional<PointerPosition>> pointer;
    const char* stored;
  };
  std::optional<PointerPosition> still = PointerPosition{10, 10};
  std::optional<PointerPosition> moved = PointerPosition{11, 10};
  // Start uses the first pointer answer and the probe's reference the second, so a move in the
  // fifth answer falls in the third scan.
  const Case cases[] = {
      {"no input", {}, {}, "1"},
      {"pointer moved in the probe", {}, {still, still, still, still, moved}, "0"},
      {"key pressed in the probe's last scan", std::deque<bool>(19, false), {}, "0"},
      {"pointer unreadable", {}, {std::nullopt}, "1"},
  };
  for (const Case& c : cases) {
    ScriptedInput input;
    input.keys = c.keys;
    // The twentieth answer, after nineteen times false, which is the probe's last scan.
    if (std::string(c.what).find("last scan") != std::string::npos) input.keys.push_back(true);
    input.pointer = c.pointer;
    FakeClock clock;
    RecordingStore store;
    std::FILE* out = std::tmpfile();
    IdleMonitor m(input, clock, store, out);
    m.Start();
    EXPECT_EQ(store.written, std::vector<std::string>{c.stored}) << c.what;
    EXPECT_EQ(clock.now, 2000u) << c.what;  // twenty scans 100 ms apart
    // A position of zero shows that nothing was printed.
    EXPECT_EQ(std::ftell(out), 0) << c.what;
    std::fclose(out);
  }
}

TEST_F(Monitor, TurnsIdleOnlyAfterMoreThanAMinuteAndBackAtTheFirstInput) {
  input_.pointer = {PointerPosition{0, 0}, PointerPosition{0, 0}};  // start, probe reference
  // Uses up the probe's twenty scans, so that the key planned next is left for the first cycle.
  input_.keys = std::deque<bool>(20, false);
  input_.keys.push_back(true);  // first cycle: a key
  monitor_.Start();
  ASSERT_TRUE(monitor_.idle());
  // The probe has moved the clock to 2000, and the key is seen at that same time. At 62000 exactly
  // 60000 ms have passed, which is not yet more than the limit; at 62001 the state turns.
  uint32_t activity = clock_.now;
  CycleAfter(0);
  EXPECT_FALSE(monitor_.idle());
  EXPECT_EQ(Printed(), "Idle state false\n");
  EXPECT_EQ(store_.written, (std::vector<std::string>{"1", "0"}));

  clock_.now = activity + kIdleAfterMs;  // exactly a minute: not yet
  monitor_.RunCycle();
  EXPECT_FALSE(monitor_.idle());
  CycleAfter(1);
  EXPECT_TRUE(monitor_.idle());
  EXPECT_EQ(Printed(), "Idle state false\nIdle state true\n");
  CycleAfter(2000);  // no change, nothing written
  EXPECT_EQ(store_.written, (std::vector<std::string>{"1", "0", "1"}));

  input_.pointer = {PointerPosition{5, 0}};
  CycleAfter(2000);
  EXPECT_FALSE(monitor_.idle());
  EXPECT_EQ(store_.written.back(), "0");
}

TEST_F(Monitor, AnUnreadablePointerIsNoMovement) {
  monitor_.Start();
  CycleAfter(kIdleAfterMs + 1);
  ASSERT_TRUE(monitor_.idle());
  // Both cycles below fail to read the pointer. The monitor keeps its last known position
  // meanwhile, so finding the pointer at that place afterwards is no movement.
  input_.pointer = {std::nullopt};
  CycleAfter(2000);
  CycleAfter(2000);
  EXPECT_TRUE(monitor_.idle());
  input_.pointer = {PointerPosition{10, 10}};  // back where it was
  CycleAfter(2000);
  EXPECT_TRUE(monitor_.idle());
}

TEST_F(Monitor, ElapsedTimeIsTakenModuloTwoToTheThirtyTwo) {
  // This is 4096 ms before the wrap. The probe takes 2000 of them, so the pointer move is seen
  // 2096 ms before it, and a minute later the count stands at 57904.
  clock_.now = 0xFFFFF000u;  // the millisecond count wraps during the idle minute
  monitor_.Start();
  input_.pointer = {PointerPosition{1, 1}};
  CycleAfter(0);
  ASSERT_FALSE(monitor_.idle());
  CycleAfter(kIdleAfterMs);
  EXPECT_FALSE(monitor_.idle());
  CycleAfter(1);
  EXPECT_TRUE(monitor_.idle());
}

TEST_F(Monitor, AFailedWriteIsRetriedAndAFailingTransitionKeepsTheNewState) {
  monitor_.Start();
  input_.pointer = {PointerPosition{1, 1}};
  CycleAfter(0);
  ASSERT_FALSE(monitor_.idle());
  store_.written.clear();
  // One failure meets the write of the transition and the other the first retry, so the second
  // retry gets through.
  store_.failures_left = 2;
  CycleAfter(kIdleAfterMs + 1);  // turns idle; the stored "1" fails twice
  EXPECT_TRUE(monitor_.idle());
  EXPECT_TRUE(store_.written.empty());
  CycleAfter(2000);
  EXPECT_TRUE(store_.written.empty());
  CycleAfter(2000);
  EXPECT_EQ(store_.written, std::vector<std::string>{"1"});
  CycleAfter(2000);  // written once it succeeded
  EXPECT_EQ(store_.written, std::vector<std::string>{"1"});

  // The exception leaves Store before RunCycle prints its line, so the state changes but "Idle
  // state false" does not appear a second time.
  store_.throw_next = true;
  input_.pointer = {PointerPosition{3, 3}};
  CycleAfter(2000);
  EXPECT_FALSE(monitor_.idle());
  EXPECT_EQ(Printed(), "Idle state false\nIdle state true\nExceoption occured\n");
  CycleAfter(2000);  // the write that threw is made up for
  EXPECT_EQ(store_.written.back(), "0");
}

// The first map is the earlier scan and the second the later one. Only a bit that is clear in the
// first and set in the second counts, whatever other keys are held.
TEST(Keymap, OnlyKeysThatWentDownCount) {
  Keymap up{};
  Keymap a_down{};
  a_down[4] = 0x10;
  Keymap a_and_b_down = a_down;
  a_and_b_down[30] = 0x01;
  EXPECT_TRUE(NewKeyDown(up, a_down));
  EXPECT_FALSE(NewKeyDown(a_down, a_down));  // held
  EXPECT_FALSE(NewKeyDown(a_down, up));      // released
  EXPECT_TRUE(NewKeyDown(a_down, a_and_b_down));
}

// The real keyboard and pointer of a virtual display, typed on with xdotool;
// only the clock is the test's.
TEST(X11Monitor, SeesPointerKeysAndButtonsOfTheDisplayAndCountsAHeldKeyOnce) {
  testing::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  X11Input input;
  ASSERT_TRUE(input.Open(display.name().c_str()));
  FakeClock clock;
  testing::TempDir program;
  ProfileStateStore store(program / "UserName.ini");
  // The other key in the section is there to show that storing the state leaves it unchanged.
  program.Write("UserName.ini", "[Registry]\r\nBandwidth=40\r\n");
  std::FILE* out = std::tmpfile();
  IdleMonitor monitor(input, clock, store, out);
  // Reads the file again at each call, so it gives what the monitor last wrote.
  auto stored = [&] {
    return platform::GetProfileText(program / "UserName.ini", "Registry", "BackupIdleState", "",
                                    100);
  };

  monitor.Start();
  EXPECT_TRUE(monitor.idle());
  EXPECT_EQ(stored(), "1");
  EXPECT_EQ(platform::GetProfileText(program / "UserName.ini", "Registry", "Bandwidth", "", 100),
            "40");

  ASSERT_EQ(display.Xdotool({"mousemove", "200", "300"}).exit_code, 0);
  clock.now += 2000;
  monitor.RunCycle();
  EXPECT_FALSE(monitor.idle());
  EXPECT_EQ(stored(), "0");

  clock.now += kIdleAfterMs + 1;
  monitor.RunCycle();
  EXPECT_TRUE(monitor.idle());

  ASSERT_EQ(display.Xdotool({"keydown", "a"}).exit_code, 0);
  clock.now += 2000;
  monitor.RunCycle();
  EXPECT_FALSE(monitor.idle());
  clock.now += kIdleAfterMs + 1;  // still held: no new press
  monitor.RunCycle();
  EXPECT_TRUE(monitor.idle());
  // The next cycle sees this release too, and the machine staying idle there shows that a release
  // is no input.
  ASSERT_EQ(display.Xdotool({"keyup", "a"}).exit_code, 0);

  // A key pressed and released between two scans is not seen.
  ASSERT_EQ(display.Xdotool({"key", "b"}).exit_code, 0);
  clock.now += 2000;
  monitor.RunCycle();
  EXPECT_TRUE(monitor.idle());

  // A mouse button held down is a key press, counted once.
  ASSERT_EQ(display.Xdotool({"mousedown", "1"}).exit_code, 0);
  clock.now += 2000;
  monitor.RunCycle();
  EXPECT_FALSE(monitor.idle());
  // The button is still down here, so only its first scan counted as activity.
  clock.now += kIdleAfterMs + 1;
  monitor.RunCycle();
  EXPECT_TRUE(monitor.idle());
  ASSERT_EQ(display.Xdotool({"mouseup", "1"}).exit_code, 0);
  std::fclose(out);
}

}  // namespace
}  // namespace nimbal::idle
