#pragma once
// Memory for passwords, keys, plaintexts and secret values. Every allocation made
// through WipingAllocator is overwritten with zeros over its whole size before it is
// returned to the heap, on every path (destruction, reallocation, exceptions).
// Use Secret rather than std::string: a std::string keeps short values inline (SSO),
// where no allocator sees them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Zeroes `n` bytes at `p` in a way the compiler may not elide.
void wipe(void* p, std::size_t n) noexcept;

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// A string whose heap buffer is wiped. Beware SSO: only use it where the object itself
// lives in wiped memory (e.g. inside containers using WipingAllocator); prefer Secret.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A growable byte buffer holding secret material; wiped on release.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t size) : bytes_(size) {}
  explicit Secret(std::string_view text) : bytes_(text.begin(), text.end()) {}
  Secret(const unsigned char* data, std::size_t size) : bytes_(data, data + size) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  // Moving leaves `other` empty (its buffer now belongs to this).
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_.swap(other.bytes_);
    }
    return *this;
  }
  ~Secret() { wipe(bytes_.data(), bytes_.size()); }

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  char* chars() { return reinterpret_cast<char*>(bytes_.data()); }
  const char* chars() const { return reinterpret_cast<const char*>(bytes_.data()); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  std::string_view view() const { return {chars(), size()}; }
  std::span<const unsigned char> bytes() const { return {data(), size()}; }
  std::span<unsigned char> bytes() { return {data(), size()}; }

  void append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  void append(std::span<const unsigned char> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  void push_back(char c) { bytes_.push_back(static_cast<unsigned char>(c)); }
  void pop_back() {
    bytes_.back() = 0;
    bytes_.pop_back();
  }
  // Shrinking wipes the bytes that are cut off.
  void resize(std::size_t n) {
    if (n < bytes_.size()) wipe(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
  }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  void clear() { resize(0); }

  // Byte equality; not constant time (use crypto's constant_time_equal for that).
  friend bool operator==(const Secret& a, const Secret& b) { return a.view() == b.view(); }

 private:
  std::vector<unsigned char, WipingAllocator<unsigned char>> bytes_;
};

}  // namespace corvane
