// Byte vectors whose data starts on a page boundary, as writes that bypass the page cache
// need their memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace drovelin {

inline constexpr size_t kPageAlign = 4096;

template <class T>
struct PageAlignedAllocator {
  using value_type = T;  // NOLINT(readability-identifier-naming): the name allocators have
  PageAlignedAllocator() = default;
  template <class U>
  explicit PageAlignedAllocator(const PageAlignedAllocator<U>& /*other*/) {}
  T* allocate(size_t n) {
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{kPageAlign}));
  }
  void deallocate(T* p, size_t /*n*/) { ::operator delete (p, std::align_val_t{kPageAlign}); }
  template <class U>
  bool operator==(const PageAlignedAllocator<U>& /*other*/) const {
    return true;
  }
};

using AlignedBytes = std::vector<uint8_t, PageAlignedAllocator<uint8_t>>;

}  // namespace drovelin
