#include "velmora_ui/app_entry.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace velmora::ui {

QWidget* create_root_widget(const QStringList& launch_arguments) {
  (void)launch_arguments;
  auto* root = new QWidget();
  auto* layout = new QVBoxLayout(root);
  layout->addWidget(new QLabel(QStringLiteral("Velmora"), root));
  return root;
}

}  // namespace velmora::ui
