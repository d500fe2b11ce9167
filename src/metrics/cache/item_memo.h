// ItemMemo: data derived from an immutable cached item, built on first use and kept with the
// snapshot, so that every reader shares one computation (series formatting keeps there the
// labels an item adds to a series). A copied or moved item starts with an empty memo: the copy
// may be changed before it is stored. Get may be called by any number of tasks at once; when
// first calls race, each builds and one result is kept.
#pragma once

#include <atomic>
#include <cassert>
#include <memory>
#include <utility>

namespace obv::cache {

class ItemMemo {
 public:
  ItemMemo() = default;
  ItemMemo(const ItemMemo&) noexcept {}
  ItemMemo& operator=(const ItemMemo&) noexcept {
    Reset();
    return *this;
  }
  ~ItemMemo() { Reset(); }

  // The memo as a D, made by build() on its first use. Every user of one item kind asks for
  // the same D.
  template <typename D, typename Build>
  const D& Get(Build&& build) const {
    const Base* memo = memo_.load(std::memory_order_acquire);
    if (memo == nullptr) {
      auto fresh = std::make_unique<Holder<D>>(std::forward<Build>(build)());
      if (memo_.compare_exchange_strong(memo, fresh.get(), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        memo = fresh.release();
      }
    }
    assert(memo->type == &Holder<D>::kType);
    return static_cast<const Holder<D>*>(memo)->value;
  }

 private:
  struct Base {
    explicit Base(const void* t) : type(t) {}
    virtual ~Base() = default;
    const void* type;
  };
  template <typename D>
  struct Holder final : Base {
    static constexpr char kType = 0;
    explicit Holder(D v) : Base(&kType), value(std::move(v)) {}
    D value;
  };

  void Reset() { delete memo_.exchange(nullptr, std::memory_order_acq_rel); }

  mutable std::atomic<const Base*> memo_{nullptr};
};

}  // namespace obv::cache
