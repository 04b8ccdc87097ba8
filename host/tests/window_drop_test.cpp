// The drop view of a product sub-window: what the drop channel reports for file drags, promised files with
// their failures, and the tab channel's checks. Drag events are sent to the view as Qt delivers them; real drags
// between windows and from other X clients are in the X11 tests.

#include <gtest/gtest.h>

#include <cmath>

#include <QDragEnterEvent>
#include <QMimeData>
#include <QSysInfo>
#include <QUrl>

#include "velmora/host/app/velmora_window_drop.hpp"
#include "fakes.hpp"
#include "velmora/host/platform/x11_drop_pasteboard.hpp"
#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/consts/consts.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using ui::runtime::Value;

// Plays both sides around one drop view: it sends Qt drag events in and acts as the UI end of the
// two channels, recording what comes out. The handler below captures this, so an object must stay
// where it was built; the tests keep it as a local and never copy or move it.
struct SubWindow {
  explicit SubWindow(WindowDropContext& context) {
    view = new ui_engine::EngineView({}, {});
    window.setCentralWidget(view);
    window.resize(400, 300);
    // The drop object hangs below the view, where findChild finds it in the first test. The
    // context is passed by reference and lives in the fixture, so it outlasts the sub-window.
    drop = VelmoraWindowDrop::attach(*view, context);
    drop_channel.emplace(view->messenger(), ui::runtime::MessengerEnd::kUi, std::string(ui::consts::kDropChannelName));
    drop_channel->set_method_call_handler([this](const ui::runtime::MethodCall& call, ui::runtime::ReplySink reply) {
      // Recorded as the method, a space and the arguments' text, for example "entered [0.0,0.0]"
      // or "exited null". The tests compare these strings, which fixes the order of the calls and
      // the number types as well.
      messages.push_back(call.method + " " + call.arguments.debug_string());
      reply.success();
    });
    tab_channel.emplace(view->messenger(), ui::runtime::MessengerEnd::kUi, VelmoraWindowDrop::kTabChannelName);
  }

  // Calls the tab channel and waits for its answer.
  ui::runtime::Reply tab(const std::string& method, Value arguments = {}) {
    std::optional<ui::runtime::Reply> answer;
    // The answer comes through the event loop, so the loop is run until the callback has filled
    // the local variable.
    tab_channel->invoke_method(method, std::move(arguments), [&](ui::runtime::Reply reply) { answer = reply; });
    EXPECT_TRUE(testing_qt::spin_until([&] { return answer.has_value(); })) << method;
    return answer.value_or(ui::runtime::Reply::not_implemented());
  }

  // sendEvent delivers at once on this thread, so the view has handled the event when it returns.
  // Channel messages still need the event loop, which is why tests spin before they read messages.
  void drag(QEvent::Type type, QMimeData& data, QPointF at) {
    // A leave event carries neither data nor position, so both arguments are ignored.
    if (type == QEvent::DragLeave) {
      QDragLeaveEvent leave;
      QCoreApplication::sendEvent(view, &leave);
      return;
    }
    if (type == QEvent::Drop) {
      QDropEvent drop_event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(view, &drop_event);
      // Kept for the drop only. Tests that need the answer to an enter event build that event
      // themselves.
      dropped_accepted = drop_event.isAccepted();
      return;
    }
    // Enter and move take whole pixels, so the position is rounded here, while a drop keeps its
    // fractions.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, type == QEvent::DragEnter ? static_cast<QEvent*>(&enter) : &move);
  }

  ui_engine::ManagedWindow window;
  ui_engine::EngineView* view;
  VelmoraWindowDrop* drop;
  std::optional<ui::runtime::MethodChannel> drop_channel;
  std::optional<ui::runtime::MethodChannel> tab_channel;
  std::vector<std::string> messages;
  bool dropped_accepted = false;
};

// WithQtApp is the first base, so the application exists before the members are built and outlives
// them.
struct WindowDropTest : testing_qt::WithQtApp, ::testing::Test {
  WindowDropTest() {
    // The context points at the fixture's own pasteboard, so a test can change the fake's promises
    // or flags after the sub-window is made.
    context.pasteboard = &pasteboard;
    // Only a path so far: nothing creates this folder here.
    context.promise_folder = dir.path() / "promises";
    context.now = [] { return std::chrono::steady_clock::now(); };
  }
  testing::TempDir dir;
  fakes::FakeDropPasteboard pasteboard;
  WindowDropContext context;
};

// The caller owns the result, and the tests put it into a unique_ptr. fromLocalFile turns paths
// into file URLs, so a space is escaped on the way in and has to come back as a space.
QMimeData* files(const std::vector<std::string>& paths) {
  auto* data = new QMimeData;
  QList<QUrl> urls;
  for (const std::string& path : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
  data->setUrls(urls);
  return data;
}

TEST_F(WindowDropTest, AFileDragReportsPositionsThenThePathsAtTheDrop) {
  SubWindow sub(context);
  EXPECT_EQ(sub.view->findChild<VelmoraWindowDrop*>(), sub.drop);
  EXPECT_TRUE(sub.view->acceptDrops());
  std::unique_ptr<QMimeData> data(files({"/home/u/a b.txt","/etc/hostname"}));
  sub.drag(QEvent::DragEnter, *data, {0, 0});
  sub.drag(QEvent::DragMove, *data, {12, 34});
  // A drop reports twice, first its position as "updated" and then the paths, so three events give
  // the four messages awaited below.
  sub.drag(QEvent::Drop, *data, {15, 300});
  ASSERT_TRUE(testing_qt::spin_until([&] { return sub.messages.size() == 4; }));
  EXPECT_EQ(sub.messages, (std::vector<std::string>{
                              R"(entered [0.0,0.0])",
                              R"(updated [12.0,34.0])",
                              R"(updated [15.0,300.0])",
                              R"(performOperation ["/home/u/a b.txt","/etc/hostname"])",
                          }));
  EXPECT_TRUE(sub.dropped_accepted);
}

TEST_F(WindowDropTest, LeavingOrDroppingNothingUsableSaysExited) {
  SubWindow sub(context);
  std::unique_ptr<QMimeData> data(files({"/x"}));
  sub.drag(QEvent::DragEnter, *data, {1, 1});
  sub.drag(QEvent::DragLeave, *data, {});
  // A drag that offers files of which none can be read.
  pasteboard.offers_unreadable_files = true;
  // The flag makes the fake pasteboard claim files, so the drag is taken on entering; at the drop
  // the web link yields no path.
  QMimeData web;
  web.setUrls({QUrl(QStringLiteral("https://example.test/file"))});
  sub.drag(QEvent::DragEnter, web, {2, 2});
  sub.drag(QEvent::Drop, web, {3, 3});
  // Two messages come from the drag that leaves and three from the one that drops: the failed drop
  // still reports its position, then "exited" in place of an operation.
  ASSERT_TRUE(testing_qt::spin_until([&] { return sub.messages.size() == 5; }));
  EXPECT_EQ(sub.messages, (std::vector<std::string>{"entered [1.0,1.0]", "exited null", "entered [2.0,2.0]",
                                                    "updated [3.0,3.0]", "exited null"}));
  EXPECT_FALSE(sub.dropped_accepted);
}

TEST_F(WindowDropTest, DragsOfNoFileAreNotTakenAndReportNothing) {
  SubWindow sub(context);
  QMimeData link;
  link.setUrls({QUrl(QStringLiteral("https://example.test/Velmora.dmg"))});
  QMimeData text;
  text.setText(QStringLiteral("/home/u/a.txt"));
  QMimeData nothing;
  struct Case {
    const char* name;
    QMimeData* data;
  } cases[] = {{"a link", &link}, {"a text", &text}, {"no data", &nothing}};
  for (const Case& c : cases) {
    // Built by hand instead of through drag(), because the event's own accepted state is what is
    // checked.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, c.data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(sub.view, &enter);
    EXPECT_FALSE(enter.isAccepted()) << c.name;
  }
  // A file drag after them is taken and reported as before.
  std::unique_ptr<QMimeData> data(files({"/x"}));
  QDragEnterEvent enter(QPoint(6, 7), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(sub.view, &enter);
  EXPECT_TRUE(enter.isAccepted());
  ASSERT_TRUE(testing_qt::spin_until([&] { return !sub.messages.empty(); }));
  // Had one of the three refused drags sent something, it would stand before this message, so one
  // list shows both that the file drag works and that the others stayed silent.
  EXPECT_EQ(sub.messages, (std::vector<std::string>{"entered [6.0,7.0]"}));
}

TEST_F(WindowDropTest, PromisedFilesComeAfterThePlainOnesInTheOrderTheyArriveAndFailuresAreOnlyLogged) {
  log::ScopedLogCapture logs;
  SubWindow sub(context);
  // Stands for two files, so this promise is finished only when both have arrived.
  auto mail = std::make_shared<fakes::FakePromise>(std::vector<std::string>{"mail.pdf", "photo.jpg"});
  auto broken = std::make_shared<fakes::FakePromise>(std::vector<std::string>{"never.bin"});
  pasteboard.promises = {mail, broken};
  std::unique_ptr<QMimeData> data(files({"/plain.txt"}));
  sub.drag(QEvent::DragEnter, *data, {5, 5});
  sub.drag(QEvent::Drop, *data, {5, 5});
  // Both promises are asked during the drop itself, before the event loop runs again.
  ASSERT_TRUE(mail->asked());
  ASSERT_TRUE(broken->asked());
  testing_qt::spin_turns();
  EXPECT_EQ(sub.messages.size(), 2u);  // "entered" and "updated": the promised files are still to come
  mail->arrive("photo.jpg");
  broken->fail();
  testing_qt::spin_turns();
  // The broken promise is settled by its failure, but mail.pdf is still missing, so the operation
  // is held back.
  EXPECT_EQ(sub.messages.size(), 2u);
  mail->arrive("mail.pdf");
  ASSERT_TRUE(testing_qt::spin_until([&] { return sub.messages.size() == 3; }));
  const std::string folder = context.promise_folder.string();
  // The plain path comes first, then the promised files by arrival: photo.jpg stands before
  // mail.pdf although the promise names them the other way round.
  EXPECT_EQ(sub.messages[2], R"(performOperation ["/plain.txt",")" + folder + R"(/photo.jpg",")" + folder +
                                 R"(/mail.pdf"])");
  EXPECT_EQ(logs.count("Velmora: file promise reception failed"), 1u);
}

TEST_F(WindowDropTest, APromiseWithoutItsFolderIsLeftOutAndTheDropStillEnds) {
  log::ScopedLogCapture logs;
  // A regular file where a parent directory would have to be, so the promise folder below it
  // cannot be created. The context must be changed before the sub-window is attached to it.
  testing::write_file(dir / "not-a-folder", "x");
  context.promise_folder = dir / "not-a-folder" / "promises";
  SubWindow sub(context);
  auto promise = std::make_shared<fakes::FakePromise>(std::vector<std::string>{"a.txt"});
  pasteboard.promises = {promise};
  // Carries no data at all; what makes this a file drag is the promise held by the fake
  // pasteboard.
  QMimeData empty;
  sub.drag(QEvent::DragEnter, empty, {5, 5});
  sub.drag(QEvent::Drop, empty, {5, 5});
  ASSERT_TRUE(testing_qt::spin_until([&] { return sub.messages.size() == 3; }));
  // The drop ends with an empty operation and not with "exited", unlike a drop whose files could
  // not be read. The promise is not even asked, as it would have nowhere to write.
  EXPECT_EQ(sub.messages[2], "performOperation []");
  EXPECT_FALSE(promise->asked());
  EXPECT_EQ(logs.count("Velmora: file promise destination unavailable"), 1u);
}

TEST_F(WindowDropTest, TabDragsNeverReachTheDropChannel) {
  SubWindow sub(context);
  QMimeData tab;
  // The type alone marks a tab drag; the view then keeps the whole sequence, the drop included,
  // away from the drop channel.
  tab.setData(QString::fromLatin1(VelmoraWindowDrop::kTabDragType), "token");
  sub.drag(QEvent::DragEnter, tab, {100, 5});
  sub.drag(QEvent::DragMove, tab, {120, 5});
  sub.drag(QEvent::DragLeave, tab, {});
  sub.drag(QEvent::Drop, tab, {120, 5});
  // There is no event to wait for when nothing should come, so the loop gets ten turns in which a
  // wrong message could show up.
  testing_qt::spin_turns(10);
  EXPECT_TRUE(sub.messages.empty());
  EXPECT_FALSE(sub.dropped_accepted);  // no source in this process: refused
}

TEST_F(WindowDropTest, RegisterChecksItsArgumentsAndUnregisterForgets) {
  SubWindow sub(context);
  const auto invalid = ui::runtime::Reply::error("invalid_tab_window", "");
  struct Case {
    const char* what;
    // The id must be a positive integer, so 0, "3" and 3.0 are refused. The height may be an
    // integer or a double from 20 to 80, both ends included. NaN compares false with both limits,
    // so a check written as "below 20 or above 80" would let it through.
    Value arguments;
    bool accepted;
  } cases[] = {
      {"height 28", Value::map({{"windowId", 3}, {"height", 28.0}}), true},
      {"integer height", Value::map({{"windowId", 3}, {"height", 28}}), true},
      {"height 20", Value::map({{"windowId", 3}, {"height", 20.0}}), true},
      {"height 80", Value::map({{"windowId", 3}, {"height", 80.0}}), true},
      {"height 19.9", Value::map({{"windowId", 3}, {"height", 19.9}}), false},
      {"height 80.1", Value::map({{"windowId", 3}, {"height", 80.1}}), false},
      {"height not a number", Value::map({{"windowId", 3}, {"height", std::nan("")}}), false},
      {"window id 0", Value::map({{"windowId", 0}, {"height", 28.0}}), false},
      {"window id as text", Value::map({{"windowId", "3"}, {"height", 28.0}}), false},
      {"window id as double", Value::map({{"windowId", 3.0}, {"height", 28.0}}), false},
      {"no height", Value::map({{"windowId", 3}}), false},
      {"not a map", Value::list({3, 28.0}), false},
  };
  for (const Case& c : cases) {
    // Clears the registration of the case before; otherwise an id left from an accepted case would
    // make a refused one look registered.
    sub.tab("unregister");
    EXPECT_EQ(sub.tab("register", c.arguments), c.accepted ? ui::runtime::Reply::success() : invalid) << c.what;
    EXPECT_EQ(sub.drop->tab_window_id().has_value(), c.accepted) << c.what;
  }
  sub.tab("register", Value::map({{"windowId", 7}, {"height", 40.0}}));
  EXPECT_EQ(sub.drop->tab_height(), 40.0);
  EXPECT_EQ(sub.tab("unregister"), ui::runtime::Reply::success());
  EXPECT_FALSE(sub.drop->tab_window_id());
  // Method names are matched with their case, so "Start" is unknown although "start" exists.
  EXPECT_TRUE(sub.tab("Start").is_not_implemented());
}

// A drag that cannot begin is no error for the caller: the answer is an empty success. The steps
// lift one obstacle after another (no registration, a hidden window, no press) and the answer
// stays the same.
TEST_F(WindowDropTest, StartAnswersNothingAtOnceWhenADragCannotBegin) {
  SubWindow sub(context);
  // Not registered.
  EXPECT_EQ(sub.tab("start", Value::map({{"label", "Remote"}})), ui::runtime::Reply::success());
  sub.tab("register", Value::map({{"windowId", 2}, {"height", 28.0}}));
  // Registered, but the window is hidden and no press was seen.
  EXPECT_EQ(sub.tab("start", Value::map({{"label", "Remote"}})), ui::runtime::Reply::success());
  sub.window.show();
  // Shown, but no left press in the window.
  EXPECT_EQ(sub.tab("start", "not a map"), ui::runtime::Reply::success());
  // No drag may be left waiting after these calls, or its answer would never be sent.
  EXPECT_FALSE(sub.drop->tab_drag_pending());
}

TEST_F(WindowDropTest, ADropViewThatIsGoneAnswersEveryTabCallWithNothing) {
  SubWindow sub(context);
  // Deleted ahead of the view, so the channel's handler outlives the object it worked for. It then
  // answers even unknown methods with an empty success, where a living drop view would answer "not
  // implemented".
  delete sub.drop;
  EXPECT_EQ(sub.tab("register", Value::map({{"windowId", 2}, {"height", 28.0}})), ui::runtime::Reply::success());
  EXPECT_EQ(sub.tab("anything"), ui::runtime::Reply::success());
}

// The file URLs of a drag from another X client, as its "text/uri-list" carries them: each file URL is the
// file at its path whatever host it names (none, "localhost", this machine's name, another name), as GIO reads
// them; what names no file path is left out.
TEST(X11DropUris, FileUrlsArriveAsTheirPathsWhateverHostTheyName) {
  const std::vector<std::string> uris = {
      "file:///home/u/a%20b.txt",
      "file://localhost/etc/hostname",
      "file://" + QSysInfo::machineHostName().toStdString() + "/etc/hostname",
      "file://files.example/srv/%E8%AF%AD.txt",
      "file:/etc/passwd",
      "FILE:///etc/x",
      "https://example.test/file",
      "file:a",
      "file://localhost",
  };
  std::string list;
  // Lines of a text/uri-list end in CR LF, so the reader has to strip both characters from a path.
  for (const std::string& uri : uris) list += uri + "\r\n";
  QMimeData data;
  data.setData(QStringLiteral("text/uri-list"), QByteArray::fromStdString(list));
  X11DropPasteboard pasteboard(nullptr);
  std::vector<std::string> paths;
  // std::get throws if an item is something other than a path, so a promise turning up here would
  // fail the test.
  for (DropItem& item : pasteboard.read(data)) paths.push_back(std::get<std::string>(item));

  // GIO, called through Python, gives its own reading of the same URIs. A URI without a local path
  // prints nothing, so the lines match the files and not the inputs.
  const testing::OracleResult gio = testing::run_python(R"(
import sys, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
for uri in sys.argv[1:]:
    path = Gio.File.new_for_uri(uri).get_path()
    if path is not None:
        sys.stdout.write(path + "\n")
)",
                                                        uris);
  ASSERT_EQ(gio.exit_code, 0) << gio.err;
  std::vector<std::string> expected;
  // Takes one line per turn: each printed path ends in a newline, so the search finds one and
  // start moves just past it. With no output the loop does not run.
  for (std::size_t start = 0; start < gio.out.size();) {
    const std::size_t end = gio.out.find('\n', start);
    expected.push_back(gio.out.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(paths, expected);
  // The literal list guards against both readers agreeing on something wrong. Nine URIs give six
  // paths: the web link, "file:a" and the host without a path drop out, and "%E8%AF%AD" decodes to
  // one character.
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/a b.txt", "/etc/hostname", "/etc/hostname", "/srv/语.txt",
                                             "/etc/passwd", "/etc/x"}));
  // A drag of one of them offers files exactly when it names a file.
  for (const std::string& uri : uris) {
    QMimeData one;
    one.setData(QStringLiteral("text/uri-list"), QByteArray::fromStdString(uri + "\r\n"));
    // offers_files is asked when a drag enters and read when it is dropped; if they disagreed, a
    // drag would be taken and then yield nothing, or be turned away although it has a file.
    EXPECT_EQ(pasteboard.offers_files(one), !pasteboard.read(one).empty()) << uri;
  }
  QMimeData promise;
  promise.setData(QString::fromLatin1(X11DropPasteboard::kDirectSaveType), QByteArray("mail.pdf"));
  // A direct-save drag counts as files although it carries no URL, only the name of a file still
  // to be written.
  EXPECT_TRUE(pasteboard.offers_files(promise));
  QMimeData text;
  // Looks like a file URL but is stored as plain text and not as a URI list, so it does not count.
  text.setText(QStringLiteral("file:///etc/hostname"));
  EXPECT_FALSE(pasteboard.offers_files(text));
}

// The limit counts what a reader sees as characters, not code units. In the accented case 63
// letters plus "e" with its combining accent make 64 characters in 65 code units: the accent stays
// with its letter and only the "x" is cut. A cut by code units would have split that pair.
TEST(TabDragLabel, CutsAfterSixtyFourCharacters) {
  struct Case {
    QString label;
    QString shown;
  } cases[] = {
      {QString(64, QLatin1Char('a')), QString(64, QLatin1Char('a'))},
      {QString(65, QLatin1Char('a')), QString(64, QLatin1Char('a'))},
      {QStringLiteral("Remote"), QStringLiteral("Remote")},
      // Characters as a reader counts them: an accented letter made of two code points is one.
      {QString(63, QLatin1Char('e')) + QStringLiteral("e\u0301") + QStringLiteral("x"),
       QString(63, QLatin1Char('e')) + QStringLiteral("e\u0301")},
      {QString(70, QChar(0x4E2D)), QString(64, QChar(0x4E2D))},
  };
  for (const Case& c : cases) EXPECT_EQ(VelmoraWindowDrop::drag_label(c.label), c.shown) << c.label.toStdString();
}

}  // namespace
}  // namespace velmora::host
