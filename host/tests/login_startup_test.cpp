// The login item: the system service's branch on a fake service, the file branch with both file forms in a
// temporary home (the launch agent of the older macOS layout and the XDG autostart entry of Linux).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "velmora/host/app/property_list.hpp"
#include "velmora/host/app/velmora_login_startup.hpp"
#include "fakes.hpp"
#include "small_tmpfs.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::host {
namespace {

// The two flags of a state that was read successfully. A failed call has none, so the status table
// below holds this as an optional, with nullopt meaning that an error is expected.
struct Expect {
  bool enabled;
  bool approval;
};

// The assertion returns only from this helper, so after a failed call the test itself goes on.
// `what` then tells which step of the test failed.
void expect_state(const Result<StartupState, LoginStartupError>& state, Expect expected, const char* what) {
  ASSERT_TRUE(state) << what << ": " << state.error().message;
  EXPECT_EQ(state->enabled, expected.enabled) << what;
  EXPECT_EQ(state->approval_required, expected.approval) << what;
}

// A non-null service pointer makes the login item use the system service; the file tests pass null
// instead. The fakes are declared before `login` because it is built from them and has to be
// destroyed before them.
struct ServiceBranch : ::testing::Test {
  fakes::FakeServiceManagement service;
  ui::runtime::ManualScheduler main;
  testing::TempDir home;
  VelmoraLoginStartup login{&service, std::make_unique<LaunchAgentPlist>(home.path()), "/Applications/Velmora.app",
                            main};
};

TEST_F(ServiceBranch, StatesMapAndAnUnknownStatusFails) {
  struct Case {
    LoginItemStatus status;
    std::optional<Expect> state;
  } cases[] = {
      {LoginItemStatus::kNotRegistered, Expect{false, false}},
      {LoginItemStatus::kEnabled, Expect{true, false}},
      {LoginItemStatus::kRequiresApproval, Expect{false, true}},
      {LoginItemStatus::kNotFound, std::nullopt},
  };
  for (const Case& c : cases) {
    // The same login object is asked after each change of the fake's status, so a state remembered
    // from an earlier call would fail here.
    service.current = c.status;
    auto state = login.state();
    if (c.state) {
      expect_state(state, *c.state, "status");
    } else {
      // Not found is an error of its own kind rather than "off": a caller can tell it from an item
      // that was merely never registered.
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().code, LoginStartupError::Code::kStatus);
    }
  }
}

TEST_F(ServiceBranch, SwitchingOnRegistersOnceAndPendingApprovalOpensTheSettings) {
  expect_state(login.set_enabled(true), {true, false}, "registered");
  EXPECT_EQ(service.registrations, 1);
  expect_state(login.set_enabled(true), {true, false}, "already on");
  EXPECT_EQ(service.registrations, 1);

  // Back to unregistered, with the next registration ending in pending approval. The count
  // therefore goes from 1 to 2 here and stays at 2 when the switch is repeated.
  service.current = LoginItemStatus::kNotRegistered;
  service.register_result = LoginItemStatus::kRequiresApproval;
  expect_state(login.set_enabled(true), {false, true}, "approval wanted");
  EXPECT_EQ(service.registrations, 2);
  // Again while approval is pending: the settings open (on the main queue), no new registration.
  expect_state(login.set_enabled(true), {false, true}, "still pending");
  EXPECT_EQ(service.registrations, 2);
  // Still zero before the scheduler runs, which shows that the settings are opened by a posted
  // task and not inside set_enabled().
  EXPECT_EQ(service.settings_opened, 0);
  main.run_pending();
  EXPECT_EQ(service.settings_opened, 1);
}

TEST_F(ServiceBranch, SwitchingOffUnregistersOnlyWhatIsRegisteredAndPassesErrorsOn) {
  expect_state(login.set_enabled(false), {false, false}, "never registered");
  EXPECT_EQ(service.unregistrations, 0);
  // Sets the status directly, without a registration through the login item: what counts for
  // switching off is the service's present status, not what this object did before.
  service.current = LoginItemStatus::kEnabled;
  expect_state(login.set_enabled(false), {false, false}, "unregistered");
  EXPECT_EQ(service.unregistrations, 1);
  // The switch before left the item unregistered, and then no unregister call would be made, as
  // the first step shows. It has to be enabled again for the error to be reached.
  service.current = LoginItemStatus::kEnabled;
  service.unregister_error = "Operation not permitted";
  auto failed = login.set_enabled(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Operation not permitted");
  service.current = LoginItemStatus::kNotRegistered;
  service.register_error = "Invalid signature";
  EXPECT_FALSE(login.set_enabled(true));
}

// Both forms of the file, with the same rules.
struct FileBranch : ::testing::TestWithParam<bool> {
  bool xdg() const { return GetParam(); }
  // Makes a new object on each call. The login item owns one, while path() makes another just to
  // ask where the file lies; both agree because they start from the same `home`.
  std::unique_ptr<LoginAgentFile> file_form() const {
    if (xdg()) return std::make_unique<XdgAutostartEntry>(home.path() / ".config");
    return std::make_unique<LaunchAgentPlist>(home.path());
  }
  std::filesystem::path path() const { return file_form()->path(); }
  // A file of the form with the given label, and the switches that turn it off.
  std::string file_text(const std::string& label, bool disabled) const {
    // The label decides whether the file counts as the app's own. The off switch differs by form:
    // `Hidden=true` in the desktop entry, a true `Disabled` key in the property list.
    if (xdg()) {
      return "[Desktop Entry]\nType=Application\nName=Velmora\nExec=/x\nX-Velmora-Label=" + label + "\n" +
             (disabled ? "Hidden=true\n" : "");
    }
    PlistDict agent{{"Label", label}, {"RunAtLoad", true}};
    if (disabled) agent.emplace_back("Disabled", true);
    return *write_xml_property_list(PlistValue(std::move(agent)));
  }

  // Has to stay above `login`, whose initializer calls file_form() and so reads home.path().
  testing::TempDir home;
  ui::runtime::ManualScheduler main;
  // The null service selects the file branch. The space in the program's path is there on purpose,
  // to test the quoting in the written file.
  VelmoraLoginStartup login{nullptr, file_form(), "/opt/Velmora App/Velmora", main};
};

TEST_P(FileBranch, NoFileIsOffAndSwitchingOffWithoutAFileTouchesNothing) {
  expect_state(login.state(), {false, false}, "no file");
  expect_state(login.set_enabled(false), {false, false}, "off");
  // Checks the parent folder and not only the file: neither asking for the state nor switching off
  // may create it.
  EXPECT_FALSE(std::filesystem::exists(path().parent_path()));
}

TEST_P(FileBranch, SwitchingOnWritesTheFileAndOffRemovesIt) {
  expect_state(login.set_enabled(true), {true, false}, "on");
  ASSERT_TRUE(std::filesystem::exists(path()));
  const std::string text = testing::read_file(path());
  if (xdg()) {
    EXPECT_NE(text.find("X-Velmora-Label=local.velmora.desktop.login\n"), std::string::npos);
    // A desktop entry splits Exec at spaces, so the path must be quoted to remain one argument.
    EXPECT_NE(text.find("Exec=\"/opt/Velmora App/Velmora\"\n"), std::string::npos);
  } else {
    auto plist = parse_property_list(text);
    ASSERT_TRUE(plist);
    const PlistArray* arguments = plist->find("ProgramArguments")->as_array();
    ASSERT_NE(arguments, nullptr);
    // Each argument is an array element of its own, so the space in the path needs no quotes here.
    EXPECT_EQ(*arguments, (PlistArray{"/usr/bin/open", "/opt/Velmora App/Velmora"}));
    EXPECT_EQ(*plist->find("LimitLoadToSessionType")->as_string(), "Aqua");
  }
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  expect_state(login.set_enabled(false), {false, false}, "off");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_P(FileBranch, ADisabledFileIsOffAndAForeignOneFailsAndStays) {
  testing::write_file(path(), file_text("local.velmora.desktop.login", true));
  expect_state(login.state(), {false, false}, "disabled");

  // Only the label makes this file foreign, as it is not disabled. Reading the state and switching
  // off both fail, and the text must stay the same byte for byte.
  testing::write_file(path(), file_text("com.example.other", false));
  auto state = login.state();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code, LoginStartupError::Code::kForeignFile);
  EXPECT_FALSE(login.set_enabled(false));
  EXPECT_EQ(testing::read_file(path()), file_text("com.example.other", false));
  // Switching on replaces it with the app's own file.
  expect_state(login.set_enabled(true), {true, false}, "replaced");
}

TEST_P(FileBranch, AnUnreadableFileFailsWithoutBeingTouched) {
  testing::write_file(path(), "\xff\xfe not a file of either form [");
  auto state = login.state();
  ASSERT_FALSE(state);
  // Content that cannot be parsed is reported as a system error, not as a foreign file, since no
  // label could be read from it.
  EXPECT_EQ(state.error().code, LoginStartupError::Code::kSystem);
  EXPECT_FALSE(login.set_enabled(false));
  EXPECT_TRUE(std::filesystem::exists(path()));
}

TEST_P(FileBranch, AFullDiskKeepsTheEarlierFileAndLeavesNothingBeside) {
  const std::filesystem::path folder = path().parent_path();
  std::filesystem::create_directories(folder);
  // The body reports through its returned text instead of assertions: an empty string means
  // success, anything else names the first step that went wrong.
  const std::string failure = test_fixtures::in_small_tmpfs(folder, 64 * 1024, [&]() -> std::string {
    // The app's own file, switched off: what a failed switch must leave as it is.
    const std::string earlier = file_text("local.velmora.desktop.login", true);
    testing::write_file(path(), earlier);
    // The rest of the disk taken.
    const std::filesystem::path filler = folder / "filler";
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string block(4096, 'f');
      // Tries up to 64 blocks of 4096 bytes, 256 KiB for a 64 KiB disk, so the writes run out of
      // room first. Flushing after each block makes the stream notice that and ends the loop.
      for (int i = 0; i < 64 && out; ++i) out.write(block.data(), block.size()), out.flush();
    }
    auto on = login.set_enabled(true);
    if (on) return "switching on succeeded on a full disk";
    if (on.error().code != LoginStartupError::Code::kSystem) return "the failure is not the system's";
    if (on.error().message.find("No space left on device") == std::string::npos) {
      return "the failure does not name the full disk: " + on.error().message;
    }
    if (testing::read_file(path()) != earlier) return "the earlier file changed";
    auto state = login.state();
    if (!state || state->enabled) return "the state after the failed switch is not the earlier one";
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
    // The two entries are the earlier file and the filler; a third would be a leftover of the
    // failed write.
    if (entries != 2) return "the failed write left a file beside the earlier one";
    // With room again the switch goes through.
    std::filesystem::remove(filler);
    auto again = login.set_enabled(true);
    if (!again || !again->enabled) return "switching on failed with room on the disk";
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST_P(FileBranch, AFileOfTheWrongKindFailsAtOnceAndStays) {
  std::filesystem::create_directories(path().parent_path());
  struct Case {
    const char* kind;
    std::function<void(const std::filesystem::path&)> make;
    bool replaced_when_switched_on;  // a folder cannot be replaced by a file
  } cases[] = {
      {"FIFO nobody writes", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true},
      {"folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    c.make(path());
    // Reading must not wait for a writer: the queue of the login item would hold every later request.
    std::optional<Result<StartupState, LoginStartupError>> state;
    // The read runs on a thread of its own so that a blocked one cannot hang the test. The loop
    // below gives it about 2 s, 200 waits of 10 ms.
    std::thread reader([&] { state = login.state(); });
    for (int i = 0; i < 200 && !state; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!state) {
      // Lets the read end, so that the test can.
      const int writer = ::open(path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // Opening for writing and closing again gives a reader waiting on the FIFO its end of file.
      // With O_NONBLOCK the open fails at once if there is no reader, hence the check.
      if (writer >= 0) ::close(writer);
    }
    // Joined before the assertions, because returning from the test with a joinable thread would
    // terminate the program.
    reader.join();
    ASSERT_TRUE(state);
    ASSERT_FALSE(*state) << "the state of a " << c.kind << " was read";
    EXPECT_EQ(state->error().code, LoginStartupError::Code::kSystem);
    EXPECT_FALSE(login.set_enabled(false));
    // symlink_status() looks at the entry without opening it, so the check cannot block on the
    // FIFO. The refused switch-off must have left the entry in place.
    EXPECT_EQ(std::filesystem::symlink_status(path()).type(), c.replaced_when_switched_on
                                                                  ? std::filesystem::file_type::fifo
                                                                  : std::filesystem::file_type::directory);
    auto on = login.set_enabled(true);
    EXPECT_EQ(static_cast<bool>(on), c.replaced_when_switched_on);
    if (on) {
      EXPECT_TRUE(on->enabled);
    }
    // Clears the path for the next case. After the FIFO case this is the regular file that
    // replaced it, after the folder case the empty folder.
    std::filesystem::remove(path());
  }
}

// The parameter is what xdg() returns: false runs every FileBranch test on the launch agent, true
// on the autostart entry. The names become test name suffixes, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, FileBranch, ::testing::Values(false, true),
                         [](const auto& form) { return form.param ? "XdgAutostartEntry" : "LaunchAgentPlist"; });

}  // namespace
}  // namespace velmora::host
