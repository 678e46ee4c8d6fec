// Random trees with registry links to anywhere and a random fault, walked by
// DeleteKeyTree on the in-memory registry. Two checks:
//   - a plain model of the walk must give the same code and leave the same
//     keys;
//   - whatever the walk did, every key outside the vendor key's own tree is
//     as it was, with its values, except a key without sub-keys that a link
//     inside the tree points to. That promise does not come from the model,
//     so it holds even where the model shares a mistake with the walk.
// Set RVK_SEED to replay one case.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "delete_key_tree.h"
#include "mem_registry.h"
#include "trace_checks.h"
#include "vendor_key.h"

namespace {

using State = std::map<std::string, memreg::MemRegistry::KeyState>;

using memreg::Fold;

// The vendor key's own name, below Software.
const std::string kVendorName =
    std::string(kVendor).substr(std::string(kVendor).rfind('\\') + 1);

bool IsAtOrBelow(const std::string& path, const std::string& key) {
  return Fold(path).compare(0, key.size(), Fold(key)) == 0 &&
         (path.size() == key.size() || path[key.size()] == '\\');
}

// The model: a tree whose children are ordered by their folded names. A
// link has no children and names a target path, which may lead nowhere.
struct Node {
  std::string path;
  Node* parent = nullptr;
  bool is_link = false;
  std::string target;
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

// The node that `path` leads to from `root`, following links (the targets
// the tests pick are never links themselves); null if none.
Node* Find(Node* root, const std::string& path) {
  Node* node = root;
  std::string::size_type start = 0;
  while (!path.empty()) {
    std::string::size_type end = path.find('\\', start);
    auto child = node->children.find(Fold(path.substr(start, end - start)));
    if (child == node->children.end()) return nullptr;
    node = child->second.get();
    if (node->is_link) node = Find(root, node->target);
    if (!node || end == std::string::npos) return node;
    start = end + 1;
  }
  return node;
}

// What the walk must do to the key `key` below `parent`, `depth` levels
// below the one it was asked to remove: stop past 512 levels, else open it
// as itself (a link has no children), empty it first child first, then
// delete it by name, which follows a link. Returns the code and edits the
// model.
LONG Walk(Node* root, Node* parent, const std::string& key, const Fault& fault,
          int depth = 0) {
  if (depth > 512) return ERROR_STACK_OVERFLOW;
  Node& node = *parent->children[key];
  if (fault.Hits(memreg::Call::kOpen, node)) return fault.code;
  for (;;) {
    if (fault.Hits(memreg::Call::kEnum, node)) return fault.code;
    if (node.children.empty()) break;
    const std::string& first = node.children.begin()->first;
    const std::string& first_path = node.children.begin()->second->path;
    if (first_path.size() - node.path.size() - 1 >= 256) return ERROR_MORE_DATA;
    LONG result = Walk(root, &node, first, fault, depth + 1);
    if (result != ERROR_SUCCESS) return result;
  }
  Node* target = node.is_link ? Find(root, node.target) : &node;
  if (!target) return ERROR_FILE_NOT_FOUND;
  if (fault.Hits(memreg::Call::kDelete, *target)) return fault.code;
  if (target == root || !target->children.empty()) return ERROR_ACCESS_DENIED;
  Node* from = target->parent;
  from->children.erase(Fold(target->path.substr(target->path.rfind('\\') + 1)));
  return ERROR_SUCCESS;
}

void Keys(const Node& node, std::vector<std::string>* keys) {
  for (const auto& child : node.children) {
    keys->push_back(child.second->path);
    Keys(*child.second, keys);
  }
}

// The keys outside the vendor tree that a run may remove: those without
// sub-keys that a link inside the tree leads to.
std::set<std::string> BareTargets(const memreg::MemRegistry& registry,
                                  const State& state) {
  std::set<std::string> targets;
  for (const auto& key : state) {
    if (!key.second.is_link || !IsAtOrBelow(key.first, kVendor)) continue;
    std::string target;
    if (!registry.Resolved(key.first, &target) || target.empty() ||
        IsAtOrBelow(target, kVendor)) {
      continue;
    }
    bool has_sub_keys = false;
    for (const auto& other : state) {
      has_sub_keys |= other.first.size() > target.size() &&
                      IsAtOrBelow(other.first, target);
    }
    if (!has_sub_keys) targets.insert(target);
  }
  return targets;
}

void ExpectNothingOutsideChangedBut(const State& before, const State& after,
                                    const std::set<std::string>& may_go) {
  for (const auto& key : before) {
    if (IsAtOrBelow(key.first, kVendor)) continue;
    auto found = after.find(key.first);
    if (found == after.end()) {
      EXPECT_TRUE(may_go.count(key.first)) << "removed " << key.first;
    } else {
      EXPECT_TRUE(key.second == found->second) << "changed " << key.first;
    }
  }
  for (const auto& key : after) {
    EXPECT_TRUE(before.count(key.first)) << "added " << key.first;
  }
}

class RandomCase {
 public:
  explicit RandomCase(unsigned seed) : random_(seed) {}

  void Run() {
    memreg::MemRegistry registry;
    Node root;
    Node* software = Add(&registry, &root, "Software");
    Add(&registry, software, kVendorName + "2");
    Grow(&registry, Add(&registry, software, "Outside"), 2);
    Add(&registry, Add(&registry, &root, "AppEvents"), "Bare");
    std::vector<Node*> outside;
    Collect(&root, &outside);
    Node* vendor = nullptr;
    if (Pick(20) == 0) {
      vendor =
          AddLink(&registry, software, kVendorName, RandomTarget(outside, {}));
    } else {
      vendor = Add(&registry, software, kVendorName);
      Grow(&registry, vendor, 1 + Pick(4));
    }
    std::vector<Node*> nodes;
    Collect(vendor, &nodes);
    for (unsigned links = Pick(2) ? 1 + Pick(3) : 0; links > 0; --links) {
      Node* parent = nodes[Pick(static_cast<unsigned>(nodes.size()))];
      if (parent->is_link) continue;
      AddLink(&registry, parent, RandomName(), RandomTarget(outside, nodes));
    }
    nodes.clear();
    Collect(vendor, &nodes);
    const Fault fault = RandomFault(&registry, nodes);
    const State before = registry.State();
    const std::set<std::string> may_go = BareTargets(registry, before);

    LONG result = DeleteKeyTree(HKEY_CURRENT_USER, kVendor);

    EXPECT_EQ(Walk(&root, software, Fold(kVendorName), fault), result);
    std::vector<std::string> keys;
    Keys(root, &keys);
    EXPECT_EQ(keys, registry.Keys());
    ExpectWellFormedWalk(registry);
    ExpectNothingOutsideChangedBut(before, registry.State(), may_go);
  }

 private:
  unsigned Pick(unsigned n) { return random_() % n; }

  // Short names in mixed case and with "_", so that enumeration order is
  // Windows' own, and with bytes past ASCII (e acute, section sign in code
  // page 1252), which a plain char holds as negative values; now and then
  // one at or past the 255-character limit.
  std::string RandomName() {
    static const char kChars[] = "abcXYZ019 ,.-_\xe9\xa7";
    unsigned roll = Pick(40);
    std::size_t length = roll == 0 ? 255 : roll == 1 ? 256 : 1 + Pick(6);
    std::string name;
    for (std::size_t i = 0; i < length; ++i) {
      name += kChars[Pick(sizeof(kChars) - 1)];
    }
    return name;
  }

  // Anywhere: a key of the tree (the vendor key among them), Software, the
  // hive's root, a key outside with or without sub-keys, or nothing.
  std::string RandomTarget(const std::vector<Node*>& outside,
                           const std::vector<Node*>& tree) {
    switch (Pick(4)) {
      case 0:
        if (!tree.empty()) {
          Node* node = tree[Pick(static_cast<unsigned>(tree.size()))];
          if (!node->is_link) return node->path;
        }
        return "";
      case 1:
        return outside[Pick(static_cast<unsigned>(outside.size()))]->path;
      case 2:
        return Pick(2) ? "Software\\Nowhere" : "";
      default:
        return Pick(2) ? "Software" : "AppEvents\\Bare";
    }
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

  Node* AddLink(memreg::MemRegistry* registry, Node* parent,
                const std::string& name, const std::string& target) {
    std::unique_ptr<Node>& link = parent->children[Fold(name)];
    if (link) return link.get();
    link = std::make_unique<Node>();
    link->path = parent->path + "\\" + name;
    link->parent = parent;
    link->is_link = true;
    link->target = target;
    registry->CreateLink(link->path, target);
    return link.get();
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

TEST(DifferentialTest, AgreesWithModelAndKeepsEverythingOutsideTheTree) {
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
