#include "velmora/ui/desktop/pages/job_list_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QEvent>
#include <QFrame>
#include <QPointer>
#include <QTimer>

#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/common/views/small_views.hpp"

namespace velmora::ui::desktop::pages {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A long path loses its beginning, so that its end (the name) stays in sight.
QString elided_front(const std::string& path) {
  constexpr qsizetype kShown = 32;
  const QString whole = q(path);
  if (whole.size() <= kShown) return whole;
  return QStringLiteral("...") + whole.right(kShown - 3);
}

}  // namespace

JobListView::JobListView(models::SessionContext& context, models::FileTransferModel& files, QWidget* parent)
    : QWidget(parent), context_(context), files_(files) {
  setObjectName(QStringLiteral("FileJobList"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 16, 16, 16);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("FileJobScroll"));
  // The cards lie on the window's own background in either theme (a scroll area fills with the application's).
  scroll->setStyleSheet(QStringLiteral("#FileJobScroll, #FileJobScroll > QWidget, #FileJobScroll > QWidget > QWidget "
                                       "{ background: transparent; border: none; }"));
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget(scroll);
  inner->setObjectName(QStringLiteral("FileJobCards"));
  cards_ = new QVBoxLayout(inner);
  cards_->setSpacing(5);
  scroll->setWidget(inner);
  outer->addWidget(scroll);
  QPointer<JobListView> self(this);
  files_.addJobsListener([self] {
    if (self) self->rebuild();
  });
  rebuild();
}

void JobListView::rebuild() {
  while (QLayoutItem* item = cards_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();  // a card's own button may be what called us
    }
    delete item;
  }
  const std::vector<const models::TransferJob*> rows = files_.jobRows();
  if (rows.empty()) {
    auto* empty = new QLabel(q(tr("No transfers in progress")));
    empty->setObjectName(QStringLiteral("JobListEmpty"));
    empty->setAlignment(Qt::AlignCenter);
    cards_->addWidget(empty);
  }
  for (const models::TransferJob* job : rows) cards_->addWidget(card(*job));
  cards_->addStretch(1);
}

void JobListView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange) {
    // Not while the cards are being made: making them polishes them, which tells their parents as well.
    if (!rebuilding_) {
      rebuilding_ = true;
      QPointer<JobListView> self(this);
      QTimer::singleShot(0, this, [self] {
        if (!self) return;
        self->rebuild();
        self->rebuilding_ = false;
      });
    }
  }
}

QWidget* JobListView::card(const models::TransferJob& job) {
  auto* card = new QFrame();
  card->setObjectName(QStringLiteral("JobCard"));
  card->setProperty("jobId", job.id);
  card->setStyleSheet(QStringLiteral("#JobCard{border-radius:15px;}"));
  auto* row = new QHBoxLayout(card);
  const bool removal = job.type != models::JobType::kTransfer;
  auto* kind = new QLabel(removal ? QStringLiteral("🗑") : (job.isRemote ? QStringLiteral("←") : QStringLiteral("→")));
  kind->setObjectName(QStringLiteral("JobKind"));
  row->addWidget(kind);
  auto* middle = new QVBoxLayout();
  // A job's path and error come from the remote side as well: text, never markup.
  auto* name = new QLabel(elided_front(job.path));
  name->setObjectName(QStringLiteral("JobName"));
  name->setTextFormat(Qt::PlainText);
  name->setToolTip(common::views::plain_tooltip(q(job.path)));
  middle->addWidget(name);
  auto tr_fn = [this](const std::string& text) { return tr(text); };
  auto* status = new QLabel(q(models::jobStatus(job, tr_fn)));
  status->setObjectName(QStringLiteral("JobStatus"));
  // Muted as the theme's text at 70%: a fixed grey read at 3:1 on the light theme's white.
  const QColor ink = palette().color(QPalette::WindowText);
  status->setStyleSheet(QStringLiteral("color:rgba(%1,%2,%3,0.7);font-size:12px;")
                            .arg(ink.red())
                            .arg(ink.green())
                            .arg(ink.blue()));
  status->setTextFormat(Qt::PlainText);
  status->setToolTip(common::views::plain_tooltip(status->text()));
  status->setWordWrap(true);
  middle->addWidget(status);
  if (job.type == models::JobType::kTransfer && job.state == models::JobState::kInProgress) {
    auto* bar = new QProgressBar();
    bar->setObjectName(QStringLiteral("JobProgress"));
    bar->setRange(0, 1000);
    bar->setValue(job.totalSize < 1 ? 0 : static_cast<int>(1000.0 * static_cast<double>(job.finishedSize) /
                                                            static_cast<double>(job.totalSize)));
    std::string text = models::jobPercentText(job);
    if (job.hasReport) text += " " + common::readableFileSize(job.speed) + "/s";
    bar->setFormat(q(text));
    middle->addWidget(bar);
  }
  row->addLayout(middle, 1);
  const int32_t id = job.id;
  if (job.state == models::JobState::kPaused) {
    auto* resume = new QPushButton(q(tr("Resume")));
    resume->setObjectName(QStringLiteral("JobResume"));
    connect(resume, &QPushButton::clicked, this, [this, id] { files_.resumeJob(id); });
    row->addWidget(resume);
  }
  auto* remove = new QPushButton(q(tr("Delete")));
  remove->setObjectName(QStringLiteral("JobDelete"));
  connect(remove, &QPushButton::clicked, this, [this, id] { files_.removeJobRow(id); });
  row->addWidget(remove);
  return card;
}

}  // namespace velmora::ui::desktop::pages
