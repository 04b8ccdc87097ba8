#pragma once
// The reference of the settings benchmarks: a bare QWidget page holding as many controls of each kind as a page
// shows (labels, check boxes, radio buttons, buttons, combo boxes (the product's selects among them), text fields),
// with the same texts in the same fonts, spread over the same number of stacked pages.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "velmora/ui/desktop/widgets/preference_sections.hpp"

namespace velmora::ui::bench {

// The page's controls of each kind with the texts they show in their fonts, so that the reference draws the same.
struct Shown {
  QString text;
  QFont font;
};
struct Counts {
  int pages = 0;
  std::map<std::string, std::vector<Shown>> of;
};

inline Counts count_controls(QWidget* page) {
  Counts c;
  if (auto* stack = page->findChild<QStackedWidget*>()) c.pages = stack->count();
  for (auto* w : page->findChildren<QLabel*>()) c.of["label"].push_back({w->text(), w->font()});
  for (auto* w : page->findChildren<QCheckBox*>()) c.of["check"].push_back({w->text(), w->font()});
  for (auto* w : page->findChildren<QRadioButton*>()) c.of["radio"].push_back({w->text(), w->font()});
  for (auto* w : page->findChildren<QPushButton*>()) c.of["button"].push_back({w->text(), w->font()});
  for (auto* w : page->findChildren<QComboBox*>()) c.of["combo"].push_back({w->currentText(), w->font()});
  // The product's select is its combo box.
  for (auto* w : page->findChildren<QWidget*>()) {
    if (auto* select = dynamic_cast<velmora::ui::desktop::widgets::VelmoraPreferenceSelect*>(w)) {
      c.of["combo"].push_back({QString::fromStdString(select->current()), select->font()});
    }
  }
  for (auto* w : page->findChildren<QLineEdit*>()) c.of["field"].push_back({w->text(), w->font()});
  return c;
}

inline QWidget* bare_page(const Counts& counts) {
  auto* root = new QWidget();
  auto* row = new QHBoxLayout(root);
  auto* list = new QWidget(root);
  list->setFixedWidth(200);
  row->addWidget(list);
  auto* stack = new QStackedWidget(root);
  row->addWidget(stack, 1);
  const int pages = std::max(1, counts.pages);
  std::vector<QVBoxLayout*> columns;
  for (int p = 0; p < pages; ++p) {
    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    auto* content = new QWidget();
    columns.push_back(new QVBoxLayout(content));
    scroll->setWidget(content);
    stack->addWidget(scroll);
  }
  int at = 0;
  auto next = [&]() -> QVBoxLayout* { return columns[static_cast<std::size_t>(at++ % pages)]; };
  for (const auto& [kind, texts] : counts.of) {
    for (const Shown& shown : texts) {
      const QString& text = shown.text;
      QWidget* w = nullptr;
      if (kind == "label") w = new QLabel(text);
      if (kind == "check") w = new QCheckBox(text);
      if (kind == "radio") w = new QRadioButton(text);
      if (kind == "button") w = new QPushButton(text);
      if (kind == "combo") {
        auto* box = new QComboBox();
        box->addItems({text, QStringLiteral("Full Access"), QStringLiteral("Screen Share")});
        w = box;
      }
      if (kind == "field") w = new QLineEdit(text);
      w->setFont(shown.font);
      next()->addWidget(w);
    }
  }
  root->resize(900, 640);
  root->show();
  root->repaint();
  return root;
}

}  // namespace velmora::ui::bench
