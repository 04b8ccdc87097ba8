#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTimer>
#include <functional>
#include <optional>

#include "velmora/host/app/held_folder.hpp"
#include "velmora/host/app/host_application.hpp"
#include "velmora/platform/ui_engine/multi_window.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/consts/consts.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using velmora::testing_qt::qt_app;
using velmora::testing_qt::spin_until;

// The recording core of the tests, loaded by the host as the native core.
struct RecordingCore {
  RecordingCore() {
    const char* path = std::getenv("VELMORA_TEST_CORE");
    EXPECT_NE(path, nullptr) << "VELMORA_TEST_CORE must name the recording core";
    library_path = path ? path : "";
    // The host loads it by path too; this handle shares the one loaded copy.
    handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    EXPECT_NE(handle, nullptr) << dlerror();
  }
  int main_calls() const { return reinterpret_cast<int (*)()>(dlsym(handle, "test_core_main_calls"))(); }
  int reopen_calls() const { return reinterpret_cast<int (*)()>(dlsym(handle, "test_core_reopen_calls"))(); }
  void set_main_hook(void (*hook)()) {
    reinterpret_cast<void (*)(void (*)())>(dlsym(handle, "test_core_set_main_hook"))(hook);
  }
  std::string library_path;
  void* handle = nullptr;
};

int engine_views_alive() {
  int count = 0;
  for (QWidget* widget : QApplication::allWidgets()) count += qobject_cast<ui_engine::EngineView*>(widget) != nullptr;
  return count;
}

int views_when_core_started = -1;
void record_views_at_core_start() { views_when_core_started = engine_views_alive(); }

struct Launch {
  std::vector<std::string> arguments;
  int core_main_calls;
};

// Points TMPDIR at a folder that every user may write, as /tmp is, for the object's lifetime.
struct SharedTemporaryFolder {
  SharedTemporaryFolder() {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    if (const char* old = std::getenv("TMPDIR")) previous = old;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
  }
  ~SharedTemporaryFolder() {
    if (previous) {
      ::setenv("TMPDIR", previous->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  testing::TempDir dir;
  std::optional<std::string> previous;
};

struct HostApplicationTest : velmora::testing_qt::WithQtApp, ::testing::Test {
  // A host makes the folder of promised files in the temporary folder: this test's own, not the machine's /tmp,
  // where it would stay after the test.
  SharedTemporaryFolder temporary_folder;

  std::unique_ptr<HostApplication> make_host(std::optional<std::string> bundle) {
    HostOptions options;
    options.core_library_path = core.library_path;
    options.bundle_identifier = std::move(bundle);
    options.build = "7";
    options.launch_arguments = {"--some-arg"};
    options.ui_entry = [this](ui_engine::EngineView& view, const std::vector<std::string>& arguments) {
      launches.push_back(Launch{arguments, core.main_calls()});
      views.push_back(&view);
    };
    return std::make_unique<HostApplication>(std::move(options));
  }

  RecordingCore core;
  std::vector<Launch> launches;
  std::vector<QPointer<ui_engine::EngineView>> views;
};

TEST_F(HostApplicationTest, CoreStartsBeforeAnyEngineThenTheMainWindowGetsChannelAndSixteenPlugins) {
  core.set_main_hook(&record_views_at_core_start);
  const int calls_before = core.main_calls();
  auto host = make_host(std::string(ui::consts::kProductBundleIdentifier));
  ASSERT_TRUE(host->core().loaded()) << host->core().load_error();
  host->start();
  core.set_main_hook(nullptr);
  EXPECT_EQ(core.main_calls(), calls_before + 1);
  EXPECT_EQ(views_when_core_started, 0);

  ASSERT_TRUE(spin_until([&] { return launches.size() == 1; }));
  EXPECT_EQ(launches[0].arguments, (std::vector<std::string>{"--some-arg"}));
  ui_engine::EngineView* view = host->main_window()->engine_view();
  EXPECT_EQ(view->host_window(), host->main_window());
  EXPECT_EQ(view->plugin_kinds(), main_window_plugin_kinds());
  EXPECT_EQ(view->plugin_kinds().size(), 16u);
  EXPECT_EQ(view->registrar_keys().front(), ui::consts::kHostRegistrarKey);
  EXPECT_TRUE(view->messenger().has_handler(ui::runtime::MessengerEnd::kHost, ui::consts::kHostChannelName));
  // Hidden at launch: the user interface shows the window when it is ready.
  EXPECT_FALSE(host->main_window()->isVisible());
  EXPECT_TRUE(host->delegate().launched() || spin_until([&] { return host->delegate().launched(); }));
}

TEST_F(HostApplicationTest, SubWindowsGetTheirOwnChannelAndPluginsByBundle) {
  for (bool product : {true, false}) {
    launches.clear();
    views.clear();
    auto host = make_host(product ? std::optional<std::string>(std::string(ui::consts::kProductBundleIdentifier))
                                  : std::optional<std::string>());
    host->start();
    ASSERT_TRUE(spin_until([&] { return launches.size() == 1; }));
    const ui_engine::WindowId id = host->main_window()->multi_window().create_window(R"({"type":1,"id":"1"})");
    ASSERT_TRUE(spin_until([&] { return launches.size() == 2; }));
    EXPECT_EQ(launches[1].arguments, (std::vector<std::string>{"multi_window", std::to_string(id), R"({"type":1,"id":"1"})"}));
    ui_engine::EngineView* sub = views[1];
    std::vector<ui_engine::PluginKind> expected;
    if (!product) expected.push_back(ui_engine::PluginKind::kDropTarget);
    for (ui_engine::PluginKind kind : sub_window_plugin_kinds()) expected.push_back(kind);
    EXPECT_EQ(sub->plugin_kinds(), expected) << (product ? "product" : "other");
    EXPECT_EQ(sub->findChild<QObject*>(QStringLiteral("VelmoraWindowDrop")) != nullptr, product);
    for (ui_engine::PluginKind never :
         {ui_engine::PluginKind::kMultiWindow, ui_engine::PluginKind::kFileSelector, ui_engine::PluginKind::kScreenInfo,
          ui_engine::PluginKind::kVideoPlayer, ui_engine::PluginKind::kWindowManager}) {
      EXPECT_FALSE(sub->has_plugin(never));
    }
    // The main window gets the drop-target plug-in in both builds.
    EXPECT_TRUE(host->main_window()->engine_view()->has_plugin(ui_engine::PluginKind::kDropTarget));

    // The sub-window's channel acts on the sub-window.
    ui::runtime::MethodChannel channel(sub->messenger(), ui::runtime::MessengerEnd::kUi,
                                       std::string(ui::consts::kHostChannelName));
    bool answered = false;
    channel.invoke_method("setWindowTheme", ui::runtime::Value::map({{"themeName", "dark"}}),
                          [&](ui::runtime::Reply) { answered = true; });
    ASSERT_TRUE(spin_until([&] { return answered; }));
    EXPECT_EQ(LinuxWindowAppearance::of(*sub->host_window()), Appearance::kDark);
    EXPECT_EQ(LinuxWindowAppearance::of(*host->main_window()), Appearance::kLight);
  }
}

TEST_F(HostApplicationTest, ReopenBeforeLaunchFinishedStaysAwayFromTheCore) {
  auto host = make_host(std::nullopt);
  const int before = core.reopen_calls();
  EXPECT_TRUE(host->delegate().application_should_open_untitled_file());
  EXPECT_EQ(core.reopen_calls(), before);
  host->delegate().application_did_finish_launching();
  EXPECT_TRUE(host->delegate().application_should_open_untitled_file());
  EXPECT_TRUE(host->delegate().application_should_open_untitled_file());
  EXPECT_EQ(core.reopen_calls(), before + 2);
}

TEST_F(HostApplicationTest, ClosingEveryWindowKeepsTheLoopRunningUntilTerminate) {
  auto host = make_host(std::string(ui::consts::kProductBundleIdentifier));
  bool about_to_quit = false;
  // The connection lives as long as `scope`, so a later test's quit cannot reach this test's dead locals.
  QObject scope;
  QObject::connect(&qt_app(), &QCoreApplication::aboutToQuit, &scope, [&] { about_to_quit = true; });
  std::vector<std::string> steps;
  bool gave_up = false;
  // The whole life of the process, driven from inside its loop.
  QTimer::singleShot(0, [&] {
    host->main_window()->show();
    const ui_engine::WindowId sub = host->main_window()->multi_window().create_window("{}");
    host->main_window()->multi_window().controller(sub)->show();
    QTimer::singleShot(50, [&, sub] {
      host->main_window()->multi_window().controller(sub)->close();
      host->main_window()->close();
      steps.push_back("closed");
      QTimer::singleShot(200, [&] {
        const QWidgetList windows = QApplication::topLevelWidgets();
        const bool any_shown = std::any_of(windows.begin(), windows.end(), [](QWidget* w) { return w->isVisible(); });
        steps.push_back(any_shown ? "a window is still shown" : "no window shown, still running");
        ui::runtime::MethodChannel channel(host->main_window()->engine_view()->messenger(),
                                           ui::runtime::MessengerEnd::kUi, std::string(ui::consts::kHostChannelName));
        channel.invoke_method("terminate", {}, [&](ui::runtime::Reply reply) {
          steps.push_back(reply == ui::runtime::Reply::success() ? "terminate answered null"
                                                                 : "terminate answered else");
        });
      });
    });
  });
  // Owned by the test, so it cannot fire into a later test's loop.
  QTimer give_up;
  give_up.setSingleShot(true);
  QObject::connect(&give_up, &QTimer::timeout, [&] {
    gave_up = true;
    QCoreApplication::quit();
  });
  give_up.start(10000);
  const int code = host->run();
  // The loop ends at once on terminate; what it had queued still refers to this test's locals, so it runs here.
  QCoreApplication::processEvents();
  EXPECT_FALSE(gave_up) << "terminate did not end the loop";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(host->terminate_requested());
  EXPECT_TRUE(about_to_quit);
  EXPECT_EQ(steps, (std::vector<std::string>{"closed", "no window shown, still running", "terminate answered null"}));
}

}  // namespace
}  // namespace velmora::host

namespace velmora::host {
namespace {

// A window that refuses to close (the UI asks for that while a session is open) must not keep "terminate" from
// ending the process.
TEST_F(HostApplicationTest, TerminateEndsTheLoopWhileAWindowPreventsClosing) {
  auto host = make_host(std::string(ui::consts::kProductBundleIdentifier));
  bool gave_up = false;
  std::optional<ui::runtime::MethodChannel> channel;
  QTimer::singleShot(0, [&] {
    host->main_window()->show();
    host->main_window()->set_prevent_close(true);
    channel.emplace(host->main_window()->engine_view()->messenger(), ui::runtime::MessengerEnd::kUi,
                    std::string(ui::consts::kHostChannelName));
    channel->invoke_method("terminate", {}, [](ui::runtime::Reply) {});
  });
  // Owned by the test, so it cannot fire into a later test's loop.
  QTimer give_up;
  give_up.setSingleShot(true);
  QObject::connect(&give_up, &QTimer::timeout, [&] {
    gave_up = true;
    QCoreApplication::exit(1);
  });
  give_up.start(10000);
  const int code = host->run();
  QCoreApplication::processEvents();
  host->main_window()->set_prevent_close(false);
  EXPECT_FALSE(gave_up) << "terminate did not end the loop";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(host->terminate_requested());
}


constexpr uid_t kNobody = 65534;

// Whether the user nobody can open `path` for reading (tried in a child process that becomes nobody).
bool nobody_can_read(const std::filesystem::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the child could not become nobody";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The folder of promised files sits in the temporary folder, which other local users may write: it must not let
// them read what a drop brings in, nor hand them or a planted link the folder and its clean-up.
TEST_F(HostApplicationTest, PromisedFilesGoOnlyIntoAPrivateFolderOfThisUser) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to act as a second user (nobody)";
  struct Case {
    const char* what;
    // Prepares the temporary folder; returns a file that must survive the app's start untouched.
    std::function<std::filesystem::path(const std::filesystem::path& temporary)> plant;
    bool used;  // the app takes the folder for its promised files
  };
  const Case cases[] = {
      {"nothing there yet", [](const std::filesystem::path&) { return std::filesystem::path(); }, true},
      {"a folder of ours that an older start left open to everybody",
       [](const std::filesystem::path& temporary) {
         std::filesystem::create_directory(promise_folder_parent(temporary, ::geteuid()));
         ::chmod((promise_folder_parent(temporary, ::geteuid())).c_str(), 0755);
         return std::filesystem::path();
       },
       true},
      {"a folder that nobody made first, with a folder left in it",
       [](const std::filesystem::path& temporary) {
         const std::filesystem::path planted = promise_folder_parent(temporary, ::geteuid());
         testing::write_file(planted / "left" / "file", "nobody's");
         for (const auto& p : {planted, planted / "left", planted / "left" / "file"}) {
           EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
         }
         ::chmod(planted.c_str(), 0777);
         return planted / "left" / "file";
       },
       false},
      {"another user's folder under the name every user once shared",
       [](const std::filesystem::path& temporary) {
         const std::filesystem::path theirs = temporary / "Velmora-FilePromises";
         testing::write_file(theirs / "left" / "file", "nobody's");
         for (const auto& p : {theirs, theirs / "left", theirs / "left" / "file"}) {
           EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
         }
         ::chmod(theirs.c_str(), 0700);
         return theirs / "left" / "file";
       },
       true},
      {"a link to another folder of ours",
       [](const std::filesystem::path& temporary) {
         testing::write_file(temporary / "documents" / "letters" / "letter.txt", "keep me");
         std::filesystem::create_directory_symlink(temporary / "documents", promise_folder_parent(temporary, ::geteuid()));
         return temporary / "documents" / "letters" / "letter.txt";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedTemporaryFolder temporary;
    const std::filesystem::path parent = promise_folder_parent(temporary.dir.path(), ::geteuid());
    const std::filesystem::path kept = c.plant(temporary.dir.path());
    {
      auto host = make_host(std::string(ui::consts::kProductBundleIdentifier));
      const std::filesystem::path folder = host->promise_folder();
      if (!kept.empty()) {
        ASSERT_TRUE(std::filesystem::exists(kept)) << "the start removed " << kept;
      }
      if (!c.used) {
        EXPECT_TRUE(folder.empty()) << folder;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(parent)));
        continue;
      }
      ASSERT_EQ(folder.parent_path(), parent);
      EXPECT_EQ(mode_of(parent), 0700u);
      EXPECT_EQ(mode_of(folder), 0700u);
      // A promised file as a drag source writes it, readable by all by its own mode.
      testing::write_file(folder / "mail attachment.pdf", "secret");
      ::chmod((folder / "mail attachment.pdf").c_str(), 0644);
      EXPECT_FALSE(nobody_can_read(folder / "mail attachment.pdf"));
    }
    EXPECT_TRUE(std::filesystem::exists(parent));
  }
}

}  // namespace
}  // namespace velmora::host
