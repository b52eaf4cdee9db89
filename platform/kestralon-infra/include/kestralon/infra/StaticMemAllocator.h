#pragma once

#include <cstddef>
#include <map>
#include <new>
#include <string>

namespace Quorvel {

// Tagged allocation: every block is counted under its tag so that leaks show
// per class. Tests read the live counts.
class StaticMemAllocator {
public:
  static void* allocate(std::size_t size, const char* tag);
  static void deallocate(void* pointer, std::size_t size, const char* tag);

  static long getLiveCount(const std::string& tag);
  static std::map<std::string, long> getLiveCounts();
};

// A standard allocator drawing from the tagged allocator; TagSource::tag()
// names the tag.
template <class T, class TagSource>
class TaggedStlAllocator {
public:
  using value_type = T;
  TaggedStlAllocator() noexcept = default;
  template <class U>
  TaggedStlAllocator(const TaggedStlAllocator<U, TagSource>&) noexcept {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(StaticMemAllocator::allocate(n * sizeof(T), TagSource::tag()));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    StaticMemAllocator::deallocate(p, n * sizeof(T), TagSource::tag());
  }
  template <class U>
  bool operator==(const TaggedStlAllocator<U, TagSource>&) const noexcept {
    return true;
  }
};

} // namespace Quorvel

// Class-level new and delete through the tagged allocator. With a virtual
// destructor the sized delete receives the dynamic type's size.
#define QUORVEL_TAGGED_ALLOCATION(TAG)                                                             \
  static void* operator new(std::size_t quorvelSize_) {                                            \
    return ::Quorvel::StaticMemAllocator::allocate(quorvelSize_, TAG);                             \
  }                                                                                                \
  static void operator delete(void* quorvelPointer_, std::size_t quorvelSize_) {                   \
    ::Quorvel::StaticMemAllocator::deallocate(quorvelPointer_, quorvelSize_, TAG);                 \
  }
