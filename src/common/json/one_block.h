// Storage for a small JSON value that one thread builds and another frees: the whole value lives in
// one block, so building it is one allocation and freeing it one deallocation, instead of one of
// each per object, key and long string (each of them a cross-thread free into another arena).
// Allocation is not synchronised: a value in it is built and then handed over, never built on by
// two threads at once.
#pragma once

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <cstddef>
#include <type_traits>

namespace zorv::json {

template <std::size_t InlineBytes>
class OneBlockResource final : public boost::json::memory_resource {
 public:
  OneBlockResource() = default;
  OneBlockResource(const OneBlockResource&) = delete;
  OneBlockResource& operator=(const OneBlockResource&) = delete;

 private:
  // A value that outgrows the block takes further blocks from the default resource, freed with it.
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    return arena_.allocate(bytes, align);
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  alignas(std::max_align_t) unsigned char buffer_[InlineBytes];
  boost::json::monotonic_resource arena_{buffer_, InlineBytes};
};

}  // namespace zorv::json

template <std::size_t N>
struct boost::json::is_deallocate_trivial<zorv::json::OneBlockResource<N>> : std::true_type {};

namespace zorv::json {

// A counted storage whose value, built within `InlineBytes`, takes a single allocation. The default
// holds a benchmark progress payload with its engine and keeps the whole allocation within the
// sizes malloc caches per thread.
template <std::size_t InlineBytes = 768>
boost::json::storage_ptr one_block_storage() {
  return boost::json::make_shared_resource<OneBlockResource<InlineBytes>>();
}

}  // namespace zorv::json
