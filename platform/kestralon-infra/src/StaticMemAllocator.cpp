/*
 * Hands out heap blocks and keeps, for each tag text, a count of the blocks still live. allocate()
 * raises the count, deallocate() lowers it, and the two getters read it. They share one table
 * behind one mutex, so a block must be freed under the same tag text it was allocated with.
 */
#include "kestralon/infra/StaticMemAllocator.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "kestralon/infra/Assertion.h"

namespace Quorvel {
namespace {

// With is_transparent here and in TagEqual, find() accepts a string_view, so looking up a known
// tag builds no std::string.
struct TagHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct TagEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

struct TagTable {
  std::mutex mutex;
  std::unordered_map<std::string, long, TagHash, TagEqual> live;
};

TagTable& table() {
  // Never destroyed: blocks may be freed by static destructors at exit.
  static TagTable* t = new TagTable;
  return *t;
}

} // namespace

void* StaticMemAllocator::allocate(std::size_t size, const char* tag) {
  void* p = ::operator new(size);
  TagTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.live.find(std::string_view(tag));
  if (it == t.live.end())
    it = t.live.emplace(tag, 0).first;
  ++it->second;
  return p;
}

// The size must be the one given to allocate(), because it goes on to the sized operator delete.
void StaticMemAllocator::deallocate(void* pointer, std::size_t size, const char* tag) {
  if (!pointer)
    return;
  bool known = false;
  {
    TagTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.live.find(std::string_view(tag));
    // An entry stays in the table at 0 after its last free, so finding the tag is not enough: the
    // count must also be above 0.
    if (it != t.live.end() && it->second > 0) {
      --it->second;
      known = true;
    }
  }
  Assertion(known, "tagged block freed under a tag with no live block", nullptr, __FILE__, __LINE__);
  ::operator delete(pointer, size);
}

long StaticMemAllocator::getLiveCount(const std::string& tag) {
  TagTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.live.find(tag);
  return it == t.live.end() ? 0 : it->second;
}

std::map<std::string, long> StaticMemAllocator::getLiveCounts() {
  TagTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Copied under the lock into a sorted map; tags whose count fell back to 0 are included.
  return std::map<std::string, long>(t.live.begin(), t.live.end());
}

} // namespace Quorvel
