/*
 * Builds the nodes that dialog bodies are made of and searches finished dialogs for buttons and
 * texts. Both searches go through visit_nodes, which walks the tree depth first, so they share one
 * order and reach the same nodes.
 */
#include "velmora/ui/common/dialog_body.hpp"

namespace velmora::ui::common {

Node column(Nodes children, double spacing) {
  FlexNode flex;
  flex.axis = Axis::vertical;
  flex.children = std::move(children);
  flex.spacing = spacing;
  return flex;
}

Node row(Nodes children, double spacing) {
  FlexNode flex;
  flex.axis = Axis::horizontal;
  flex.children = std::move(children);
  flex.spacing = spacing;
  return flex;
}

// Height comes first here but second in GapNode: gap(8, 0) makes GapNode{0, 8}.
Node gap(double height, double width) { return GapNode{width, height}; }

Node text(std::string value, double size) {
  TextNode node;
  node.text = std::move(value);
  node.size = size;
  return node;
}

Node icon(std::string symbol, double size) {
  IconNode node;
  node.symbol = std::move(symbol);
  node.size = size;
  return node;
}

namespace {

// A parent is visited before its children. A new node type that holds children needs a branch
// here, or its contents stay invisible to find_button and shown_texts.
void walk(const Node& node, const std::function<void(const Node&)>& visit) {
  visit(node);
  if (const auto* flex = std::get_if<FlexNode>(&node.v)) {
    for (const Node& child : flex->children) walk(child, visit);
  } else if (const auto* box = std::get_if<BoxNode>(&node.v)) {
    for (const Node& child : box->child) walk(child, visit);
  } else if (const auto* table = std::get_if<TableNode>(&node.v)) {
    for (const Node& cell : table->header) walk(cell, visit);
    for (const auto& cells : table->rows) {
      for (const Node& cell : cells) walk(cell, visit);
    }
  }
}

}  // namespace

// Title, content, actions: this order decides which of two equal labels find_button returns.
void visit_nodes(const CustomAlertDialog& dialog, const std::function<void(const Node&)>& visit) {
  if (dialog.title) walk(*dialog.title, visit);
  walk(dialog.content, visit);
  if (dialog.actions) {
    for (const Node& action : *dialog.actions) walk(action, visit);
  }
}

const ButtonNode* find_button(const CustomAlertDialog& dialog, std::string_view label) {
  const ButtonNode* found = nullptr;
  visit_nodes(dialog, [&](const Node& node) {
    // The walk cannot be stopped early, so this keeps the first match. The pointer returned leads
    // into the dialog itself and is valid only while that node exists.
    if (found != nullptr) return;
    if (const auto* button = std::get_if<ButtonNode>(&node.v)) {
      if (button->label == label) found = button;
    }
  });
  return found;
}

std::vector<std::string> shown_texts(const CustomAlertDialog& dialog) {
  std::vector<std::string> out;
  visit_nodes(dialog, [&](const Node& node) {
    if (const auto* t = std::get_if<TextNode>(&node.v)) out.push_back(t->text);
    // Title and body are added even when empty, so a message contributes two entries.
    if (const auto* m = std::get_if<MessageNode>(&node.v)) {
      out.push_back(m->title);
      out.push_back(m->body);
    }
  });
  return out;
}

}  // namespace velmora::ui::common
