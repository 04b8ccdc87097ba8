// Files dropped onto the remote picture, against the stand-in core's product Mac: the destination on a peer's
// display list, the job's name, only local file URLs sent, the notices of a drop that cannot start (and the overlay
// back once it is closed), and a drop whose files arrive in the remote folder while the session's transfer list
// lists it until it is accepted. Replies for another job leave the wrapper's status alone.

#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "session_test_support.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/velmora_remote_drop.hpp"
#include "velmora/ui/desktop/widgets/velmora_transfer_notice.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/velmora_transfer_model.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

TEST(VelmoraDropDestination, TheFirstDisplayHoldingThePointAndThePointOnIt) {
  std::vector<models::Display> displays(2);
  for (auto& d : displays) {
    d.width = 1920;
    d.height = 1080;
  }
  displays[1].x = 1920;
  EXPECT_EQ(velmoraDropDestination(displays, 2000.7, 35.2),
            (models::Json{{"display", 1}, {"x", 80}, {"y", 35}, {"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(velmoraDropDestination(displays, 0, 0), (models::Json{{"display", 0}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}));
  for (auto [x, y] : std::vector<std::pair<double, double>>{{3840, 10}, {-0.5, 10}, {10, 1080}, {NAN, 1}, {1, INFINITY}}) {
    EXPECT_FALSE(velmoraDropDestination(displays, x, y)) << x << "," << y;
  }
  EXPECT_EQ(velmoraDropJobName({"/home/ada/notes.txt"}), "notes.txt");
  EXPECT_EQ(velmoraDropJobName({"/a", "/b", "/c"}), "3 个项目");
  EXPECT_EQ(localDropPaths({QUrl::fromLocalFile("/tmp/a b.txt"), QUrl("https://example.invalid/x"),
                            QUrl("smb://host/share/y"), QUrl::fromLocalFile("/tmp/c")}),
            (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}));
}

class RemoteDropTest : public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    ::setenv("PARLANE_REMOTE_FILES", remote.path().c_str(), 1);
    velmora::testing_qt::qt_app();
    SessionFixture::SetUp();
    env.isProduct = [] { return true; };
    start("vlr-lab");
  }
  void TearDown() override {
    drop.reset();
    transfers.reset();
    SessionFixture::TearDown();
    ::unsetenv("PARLANE_REMOTE_FILES");
  }
  void peer(const nlohmann::json& additions) {
    const nlohmann::json command = {{"additions", additions}, {"displays", {{{"width", 1920}, {"height", 1080}}}}};
    ASSERT_TRUE(backdoor->parlane_test_velmora_peer(sid().c_str(), command.dump().c_str()));
    settle();
  }
  void make_drop() {
    transfers = std::make_unique<models::VelmoraTransfers>(
        scheduler, std::make_unique<models::ParlaneTransferCore>([this] { return impl.get(); }));
    drop = std::make_unique<VelmoraRemoteDrop>(ffi, new QWidget(), transfers.get());
    drop->resize(800, 600);
    drop->show();  // drag events reach only a shown view
    // The picture's mapping is the identity here; off it (negative positions) there is no remote point.
    drop->mapPoint = [](QPointF p) -> std::optional<models::RemotePoint> {
      if (p.x() < 0) return std::nullopt;
      return models::RemotePoint{p.x(), p.y()};
    };
  }
  std::vector<nlohmann::json> drops_sent() {
    std::vector<nlohmann::json> sent;
    for (const auto& call : backdoor->calls_of("session_set_common")) {
      if (call["args"]["key"] == "velmora-drop") sent.push_back(nlohmann::json::parse(call["args"]["value"].get<std::string>()));
    }
    return sent;
  }
  velmora::testing::TempDir remote, local;
  std::unique_ptr<models::VelmoraTransfers> transfers;
  std::unique_ptr<VelmoraRemoteDrop> drop;
};

TEST_F(RemoteDropTest, ADropThatCannotStartShowsItsNoticeUntilClosed) {
  peer({{"velmora_display_management", 1}});
  make_drop();
  drop->dropUrls({QUrl::fromLocalFile("/tmp/x")}, QPointF(10, 10));
  ASSERT_NE(drop->errorNotice(), nullptr);
  EXPECT_EQ(drop->errorNotice()->look().detail, kDropUnsupported);
  EXPECT_EQ(drop->errorNotice()->look().name, "文件");
  peer({{"velmora_native_drop", 1}});
  drop->dropUrls({QUrl::fromLocalFile("/tmp/x")}, QPointF(-5, 10));
  ASSERT_NE(drop->errorNotice(), nullptr);
  EXPECT_EQ(drop->errorNotice()->look().detail, kDropOutside);
  // Inside the picture but on no display, or with only remote URLs: nothing happens.
  drop->dropUrls({QUrl::fromLocalFile("/tmp/x")}, QPointF(5000, 10));
  drop->dropUrls({QUrl("https://example.invalid/x")}, QPointF(10, 10));
  EXPECT_TRUE(drops_sent().empty());
  drop->errorNotice()->findChild<QPushButton*>(QStringLiteral("NoticeDone"))->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(drop->errorNotice(), nullptr);
  EXPECT_TRUE(drop->status().empty());
  EXPECT_NE(drop->overlay(), nullptr);
}

TEST_F(RemoteDropTest, DroppedFilesArriveAndTheDropIsFollowedToItsEnd) {
  peer({{"velmora_native_drop", 1}});
  make_drop();
  const auto file = local.path() / "report.pdf";
  std::ofstream(file, std::ios::binary) << std::string(4096, 'r');
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string())), QUrl("https://example.invalid/y")});
  // A drag comes in first (the view takes it and the highlight shows), then the drop.
  QDragEnterEvent enter(QPoint(100, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(drop.get(), &enter);
  EXPECT_TRUE(drop->dragging());
  EXPECT_TRUE(drop->highlight()->isVisible());
  QDropEvent event(QPointF(100.6, 50.2), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(drop.get(), &event);
  EXPECT_FALSE(drop->dragging());
  ASSERT_TRUE(drop->job());
  EXPECT_EQ(drop->status()["phase"], "preparing");
  const auto sent = drops_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"action", "drop"}, {"job", *drop->job()}, {"paths", {file.string()}},
                                     {"display", 0}, {"x", 100}, {"y", 50}, {"width", 1920}, {"height", 1080}}));
  // The copy runs on the core's workers: wait for its last phase (the test's own bound, not a timing).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (drop->status().value("phase", "") != "accepted" && std::chrono::steady_clock::now() < deadline) settle();
  EXPECT_EQ(drop->status()["phase"], "accepted");
  EXPECT_TRUE(std::filesystem::exists(remote.path() / "report.pdf"));
  EXPECT_EQ(std::filesystem::file_size(remote.path() / "report.pdf"), 4096u);
  // The transfer list reads the drop from the core: it is the session's overlay task, accepted.
  runtime::Task<void> refreshing = transfers->refresh();
  settle();
  settle();
  const auto tasks = transfers->overlayTasks("vlr-lab");
  ASSERT_FALSE(tasks.empty());
  EXPECT_EQ(tasks[0].phase(), "accepted");
  EXPECT_EQ(tasks[0].name(), "report.pdf");

  // A reply about another job leaves the status as it is.
  const models::Json before = drop->status();
  push({{"name", "velmora_drop"}, {"value", nlohmann::json{{"job", 999}, {"phase", "error"}}.dump()}});
  EXPECT_EQ(drop->status(), before);
  // A reply that is no object, while no drop is pending, would show as an error notice; with one pending it
  // is another job's.
  EXPECT_EQ(drop->errorNotice(), nullptr);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
