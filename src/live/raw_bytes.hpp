#pragma once
// Bytes whose storage grows without being zeroed first: for buffers that are always written
// before they are read (a frame read off the network, a value tree's byte block), where zeroing
// a frame's worth of bytes only to overwrite it at once would cost as much as the read itself.
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kl::live {

// The standard allocator, except that an element made without a value is left as the memory
// holds it (default-initialised) rather than value-initialised.
template <class T>
struct UnzeroedAllocator : std::allocator<T> {
  using value_type = T;
  UnzeroedAllocator() = default;
  template <class U>
  UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

using RawBytes = std::vector<std::uint8_t, UnzeroedAllocator<std::uint8_t>>;

}  // namespace kl::live
