// CompactKey: the text of a hash-map key in 32 bytes, like std::string, but with up to 31 bytes
// kept inline (std::string keeps 15). Most resource ids fit, so a lookup compares the key in the
// table's slot without another cache miss, and such keys cost no heap block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace obv::tools {

class CompactKey {
 public:
  static constexpr size_t kInline = 31;

  CompactKey() { SetSmall(0); }
  explicit CompactKey(std::string_view s) { Init(s); }
  CompactKey(const CompactKey& o) { Init(o.view()); }
  CompactKey(CompactKey&& o) noexcept { Steal(o); }
  CompactKey& operator=(const CompactKey& o) {
    if (this != &o) {
      CompactKey copy(o);
      Free();
      Steal(copy);
    }
    return *this;
  }
  CompactKey& operator=(CompactKey&& o) noexcept {
    if (this != &o) {
      Free();
      Steal(o);
    }
    return *this;
  }
  ~CompactKey() { Free(); }

  std::string_view view() const {
    const uint8_t small = Small();
    if (small != kHeap) return {bytes_, small};
    return {HeapData(), HeapSize()};
  }

  friend bool operator==(const CompactKey& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const CompactKey& a, const CompactKey& b) { return a.view() == b.view(); }

 private:
  // bytes_[31] holds the length of an inline text or kHeap; a heap text keeps its pointer and
  // size at the start.
  static constexpr uint8_t kHeap = 0xFF;

  uint8_t Small() const { return static_cast<uint8_t>(bytes_[kInline]); }
  void SetSmall(uint8_t v) { bytes_[kInline] = static_cast<char>(v); }
  char* HeapData() const {
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  size_t HeapSize() const {
    size_t n;
    std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
    return n;
  }

  void Init(std::string_view s) {
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
      SetSmall(static_cast<uint8_t>(s.size()));
      return;
    }
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    const size_t n = s.size();
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + sizeof p, &n, sizeof n);
    SetSmall(kHeap);
  }
  // Takes o's text; o is left empty.
  void Steal(CompactKey& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.SetSmall(0);
  }
  void Free() noexcept {
    if (Small() == kHeap) delete[] HeapData();
    SetSmall(0);
  }

  alignas(8) char bytes_[kInline + 1];
};
static_assert(sizeof(CompactKey) == 32);

}  // namespace obv::tools
