// Random trees with a random fault, walked by DeleteKeyTree on the in-memory
// registry and by a plain model of the walk; the returned code and the keys
// left must agree. Set RVK_SEED to replay one case.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "delete_key_tree.h"
#include "mem_registry.h"
#include "trace_checks.h"

namespace {

std::string Fold(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(c));
  return name;
}

// The model: a tree whose children are ordered by their case-folded names.
// A link points at an ancestor, making the tree endless.
struct Node {
  std::string path;
  Node* parent = nullptr;
  Node* link = nullptr;
  std::map<std::string, std::unique_ptr<Node>> children;
};

struct Fault {
  memreg::Call::Op op = memreg::Call::kClose;  // kClose: no fault
  std::string path;
  LONG code = 0;
  bool Hits(memreg::Call::Op at, const Node& node) const {
    return op == at && Fold(path) == Fold(node.path);
  }
};

// What the walk must do to the key `depth` levels below the one it was
// asked to remove, whose name fits the buffer: stop past 512 levels, else
// open it (following a link), empty it first child first, then delete it.
// Returns the code and edits the model. A walk into a link never gets as far
// as its delete: the link's target holds the link again.
LONG Walk(std::map<std::string, std::unique_ptr<Node>>& siblings,
          const std::string& key, const Fault& fault, int depth = 0) {
  if (depth > 512) return ERROR_STACK_OVERFLOW;
  Node& node = siblings[key]->link ? *siblings[key]->link : *siblings[key];
  if (fault.Hits(memreg::Call::kOpen, node)) return fault.code;
  for (;;) {
    if (fault.Hits(memreg::Call::kEnum, node)) return fault.code;
    if (node.children.empty()) break;
    const std::string& first = node.children.begin()->first;
    const std::string& first_path = node.children.begin()->second->path;
    if (first_path.size() - node.path.size() - 1 >= 256) return ERROR_MORE_DATA;
    LONG result = Walk(node.children, first, fault, depth + 1);
    if (result != ERROR_SUCCESS) return result;
  }
  if (fault.Hits(memreg::Call::kDelete, node)) return fault.code;
  siblings.erase(key);
  return ERROR_SUCCESS;
}

void Keys(const Node& node, std::vector<std::string>* keys) {
  for (const auto& child : node.children) {
    keys->push_back(child.second->path);
    Keys(*child.second, keys);
  }
}

class RandomCase {
 public:
  explicit RandomCase(unsigned seed) : random_(seed) {}

  void Run() {
    memreg::MemRegistry registry;
    Node root;
    Add(&registry, &root, "Software");
    Node* vendor =
        Add(&registry, root.children.begin()->second.get(), "Pelmarith, Inc.");
    Add(&registry, root.children.begin()->second.get(), "Pelmarith, Inc.2");
    Grow(&registry, vendor, 1 + Pick(4));
    std::vector<Node*> nodes;
    Collect(vendor, &nodes);
    if (Pick(4) == 0)
      AddCycle(&registry, nodes[Pick(static_cast<unsigned>(nodes.size()))]);
    const Fault fault = RandomFault(&registry, nodes);

    LONG result = DeleteKeyTree(HKEY_CURRENT_USER, "Software\\Pelmarith, Inc.");

    Node& software = *root.children.begin()->second;
    LONG expected = Walk(software.children, "pelmarith, inc.", fault);
    EXPECT_EQ(expected, result);
    std::vector<std::string> keys;
    Keys(root, &keys);
    EXPECT_EQ(keys, registry.Keys());
    ExpectWellFormedWalk(registry);
  }

 private:
  unsigned Pick(unsigned n) { return random_() % n; }

  // Short names in mixed case, so that enumeration order ignores case; now
  // and then one at or past the 255-character limit.
  std::string RandomName() {
    static const char kChars[] = "abcXYZ019 ,.-";
    unsigned roll = Pick(40);
    std::size_t length = roll == 0 ? 255 : roll == 1 ? 256 : 1 + Pick(6);
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += kChars[Pick(13)];
    return name;
  }

  Node* Add(memreg::MemRegistry* registry, Node* parent,
            const std::string& name) {
    std::unique_ptr<Node>& child = parent->children[Fold(name)];
    if (!child) {
      child = std::make_unique<Node>();
      child->path = parent->path.empty() ? name : parent->path + "\\" + name;
      child->parent = parent;
      registry->SetValue(child->path, "value", name);
    }
    return child.get();
  }

  // A link below `node` (unless it is one) to `node` or one of its
  // ancestors in the vendor tree.
  void AddCycle(memreg::MemRegistry* registry, Node* node) {
    if (node->link) return;
    std::vector<Node*> targets;
    for (Node* up = node; up->parent->parent; up = up->parent) {
      targets.push_back(up);
    }
    std::string name = RandomName();
    if (node->children.count(Fold(name))) return;
    std::unique_ptr<Node>& link = node->children[Fold(name)];
    link = std::make_unique<Node>();
    link->path = node->path + "\\" + name;
    link->parent = node;
    link->link = targets[Pick(static_cast<unsigned>(targets.size()))];
    registry->CreateLink(link->path, link->link->path);
  }

  void Grow(memreg::MemRegistry* registry, Node* node, unsigned depth) {
    if (depth == 0) return;
    for (unsigned i = Pick(4); i > 0; --i) {
      Grow(registry, Add(registry, node, RandomName()), depth - 1);
    }
  }

  void Collect(Node* node, std::vector<Node*>* nodes) {
    nodes->push_back(node);
    for (auto& child : node->children) Collect(child.second.get(), nodes);
  }

  Fault RandomFault(memreg::MemRegistry* registry,
                    const std::vector<Node*>& nodes) {
    Fault fault;
    fault.code = static_cast<LONG>(1 + Pick(2000));
    if (fault.code == ERROR_NO_MORE_ITEMS) fault.code = ERROR_ACCESS_DENIED;
    fault.path = nodes[Pick(static_cast<unsigned>(nodes.size()))]->path;
    switch (Pick(4)) {
      case 0:
        fault.op = memreg::Call::kOpen;
        registry->FailOpen(fault.path, fault.code);
        break;
      case 1:
        fault.op = memreg::Call::kEnum;
        registry->FailEnum(fault.path, fault.code);
        break;
      case 2:
        fault.op = memreg::Call::kDelete;
        registry->FailDelete(fault.path, fault.code);
        break;
      default:
        break;  // no fault
    }
    return fault;
  }

  std::mt19937 random_;
};

TEST(DifferentialTest, AgreesWithModelOnRandomTreesAndFaults) {
  const char* replay = std::getenv("RVK_SEED");
  const unsigned first = replay ? std::strtoul(replay, nullptr, 10) : 1;
  const unsigned count = replay ? 1 : 2000;
  for (unsigned seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE("replay with RVK_SEED=" + std::to_string(seed));
    RandomCase(seed).Run();
    if (HasFailure()) return;
  }
}

}  // namespace
