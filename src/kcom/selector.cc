/*
 * Finds paragraphs by id in a gumbo tree and collects their text. SelectParagraphs checks the id
 * with IsIdent before it walks the tree, and AppendText walks one node and adds its text to the
 * caller's string. Both go through Walk, so they share one document order and do not recurse. The
 * nodes returned point into the tree and are valid only while it lives.
 */
#include "kcom/selector.h"

#include <cstring>

namespace kcom {

namespace {

bool IsNameStart(unsigned char c) {
  // Bytes from 0x80 up pass one by one, so the UTF-8 pair C3 A9 counts as two name characters.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }

const GumboVector* Children(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node->v.element.children;
    default:
      return nullptr;
  }
}

// Visits every node below `root` (itself included) in document order. The
// walk keeps its own stack: a page of deeply nested markup must not exhaust
// the call stack.
template <typename Visit>
void Walk(const GumboNode* root, Visit visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    visit(node);
    if (const GumboVector* kids = Children(node)) {
      // Pushed in reverse so that the first child is popped next: for children A and B the stack
      // gets B, then A, and A's whole subtree is visited before B.
      for (unsigned i = kids->length; i-- > 0;) {
        stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
      }
    }
  }
}

}  // namespace

bool IsIdent(std::string_view id) {
  std::size_t i = 0;
  if (i < id.size() && id[i] == '-') ++i;
  if (i < id.size() && id[i] == '-') {
    ++i;  // "--" starts an identifier by itself
  } else if (i >= id.size() || !IsNameStart(static_cast<unsigned char>(id[i]))) {
    // An empty id, a lone "-" and "1a" all end here.
    return false;
  }
  for (; i < id.size(); ++i) {
    if (!IsNameChar(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

std::vector<const GumboNode*> SelectParagraphs(const GumboNode* root, std::string_view id) {
  std::vector<const GumboNode*> found;
  if (!IsIdent(id)) return found;
  Walk(root, [&](const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT || node->v.element.tag != GUMBO_TAG_P) return;
    const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, "id");
    if (attr && attr->value == id) found.push_back(node);
  });
  return found;
}

void AppendText(const GumboNode* node, std::string& out) {
  Walk(node, [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
    }
  });
}

}  // namespace kcom
