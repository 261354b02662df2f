#include "vorn-acp/src/relay/dedup.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/encoding/hex.hpp"
#include "platform/nostr/crypto.hpp"

namespace vorn::acp::relay {

namespace {

std::uint64_t random_key() {
  std::array<std::uint8_t, 8> bytes{};
  std::uint64_t key = 0;
  if (platform::nostr::random_bytes(bytes)) {
    std::memcpy(&key, bytes.data(), sizeof key);
  } else {
    // The key only spreads the slots; a weak one costs speed, not safety.
    key = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return key;
}

constexpr std::size_t kFirstRoom = 16;

std::size_t slots_for(std::size_t room) { return std::bit_ceil(std::max<std::size_t>(2 * room, 8)); }

}  // namespace

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

IdKey id_key(std::string_view id) {
  if (platform::encoding::is_lower_hex(id, 64)) {
    if (auto bytes = platform::encoding::hex_decode_fixed<32>(id)) return *bytes;
  }
  return platform::nostr::sha256(id);
}

// ---- IdTable -------------------------------------------------------------------

IdTable::IdTable(std::size_t room) : hash_key_(random_key()) {
  if (room == 0) return;
  // Value-initialised, so the pages are written (resident) now rather than
  // when the table fills.
  ids_.resize(room);
  slots_.resize(slots_for(room), kEmpty);
}

std::size_t IdTable::home(const IdKey& key) const {
  std::uint64_t h = hash_key_;
  for (std::size_t i = 0; i < key.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, key.data() + i, 8);
    h = mix64(h ^ word);
  }
  return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

std::size_t IdTable::probe(const IdKey& key) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(key);
  while (slots_[i] != kEmpty && ids_[slots_[i] - 1] != key) i = (i + 1) & mask;
  return i;
}

bool IdTable::contains(const IdKey& key) const { return size_ > 0 && slots_[probe(key)] != kEmpty; }

bool IdTable::insert(const IdKey& key) {
  if (contains(key)) return false;
  if (size_ == ids_.size() || 2 * (size_ + 1) > slots_.size()) grow();
  const std::size_t slot = probe(key);
  ids_[size_] = key;
  slots_[slot] = static_cast<std::uint32_t>(size_ + 1);
  ++size_;
  return true;
}

bool IdTable::remove(const IdKey& key) {
  if (size_ == 0) return false;
  const std::size_t slot = probe(key);
  if (slots_[slot] == kEmpty) return false;
  const std::size_t pos = slots_[slot] - 1;
  erase_slot(slot);
  // Keep the ids packed: the last one moves into the hole.
  const std::size_t last = size_ - 1;
  if (pos != last) {
    slots_[probe(ids_[last])] = static_cast<std::uint32_t>(pos + 1);
    ids_[pos] = ids_[last];
  }
  --size_;
  return true;
}

void IdTable::erase_slot(std::size_t hole) {
  // Backward-shift deletion: later entries of the run move up into the hole
  // when that keeps them reachable from their home slot.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; slots_[j] != kEmpty; j = (j + 1) & mask) {
    const std::size_t from_home = (j - home(ids_[slots_[j] - 1])) & mask;
    if (from_home >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = kEmpty;
}

void IdTable::grow() {
  const std::size_t room = std::max(kFirstRoom, 2 * ids_.size());
  ids_.resize(room);
  slots_.assign(slots_for(room), kEmpty);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t pos = 0; pos < size_; ++pos) {
    std::size_t i = home(ids_[pos]);
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(pos + 1);
  }
}

void IdTable::clear() {
  std::fill(slots_.begin(), slots_.end(), kEmpty);
  size_ = 0;
  hash_key_ = random_key();
}

// ---- TwoGenDedup ---------------------------------------------------------------

namespace {

std::size_t room_for(std::size_t capacity, TwoGenDedup::Tables tables) {
  return tables == TwoGenDedup::Tables::Reserved ? std::max<std::size_t>(capacity / 2, 1) : 0;
}

}  // namespace

TwoGenDedup::TwoGenDedup(std::size_t capacity, Tables tables)
    : capacity_(capacity), current_(room_for(capacity, tables)), previous_(room_for(capacity, tables)) {}

bool TwoGenDedup::insert(std::string_view id) {
  const IdKey key = id_key(id);
  if (previous_.contains(key) || !current_.insert(key)) return false;
  if (current_.size() >= capacity_ / 2) {
    std::swap(current_, previous_);
    current_.clear();
  }
  return true;
}

void TwoGenDedup::remove(std::string_view id) {
  const IdKey key = id_key(id);
  current_.remove(key);
  previous_.remove(key);
}

bool TwoGenDedup::contains(std::string_view id) const {
  const IdKey key = id_key(id);
  return current_.contains(key) || previous_.contains(key);
}

}  // namespace vorn::acp::relay
