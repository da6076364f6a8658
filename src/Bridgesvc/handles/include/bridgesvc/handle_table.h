// The broker's table of provider handles. Clients never see the provider's own values (addresses
// on the server side, 64 bits wide on x86_64): every context, key and hash the provider copy
// hands out is entered here under a fresh random 32-bit number, and that number is what crosses
// the interface. A key or hash entry belongs to one context entry, and every lookup names the
// context it expects, so a handle is only good together with the context it came from; releasing
// a context drops its keys and hashes with it. An entry may also carry its owner (the client
// process, when the broker can tell it): another owner's lookups then fail as if the number had
// never been handed out. Each owner (0, "not known", counting as one) holds at most its share of
// the table, so that one client cannot fill it for everyone; an owner that has ended is dropped
// with everything it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace bridgesvc {

enum class HandleKind : std::uint8_t { Context, Key, Hash };

class HandleTable {
 public:
  // Gives a 32-bit number from a cryptographic source; false when the source failed.
  using RandomSource = std::function<bool(std::uint32_t&)>;
  static constexpr std::size_t kDefaultLimit = 1u << 16;
  static constexpr std::size_t kDefaultOwnerLimit = 1u << 12;

  explicit HandleTable(RandomSource random, std::size_t limit = kDefaultLimit,
                       std::size_t ownerLimit = kDefaultOwnerLimit)
      : random_(std::move(random)), limit_(limit), ownerLimit_(ownerLimit) {}

  // Enters a provider value; the new client number, or 0 when the table or the owner's share is
  // full or no unused non-zero number could be drawn. `context` is 0 for a context entry, else the client number
  // of the context the key or hash belongs to (which must exist).
  std::uint32_t Add(HandleKind kind, std::uint64_t provider, std::uint32_t context, std::uint32_t owner);

  // The provider value of a client number of this kind, under this context (0 for a context),
  // for this owner; false when there is no such entry.
  bool Find(std::uint32_t client, HandleKind kind, std::uint32_t context, std::uint32_t owner,
            std::uint64_t& provider) const;

  // Drops one key or hash entry (as Find would see it); false when there was none.
  bool Remove(std::uint32_t client, HandleKind kind, std::uint32_t context, std::uint32_t owner);
  // Drops a context entry with every key and hash under it.
  void RemoveContext(std::uint32_t context);
  // Drops every entry of `owner`; the provider values of its contexts, which the caller still
  // has to release, come back.
  std::vector<std::uint64_t> RemoveOwner(std::uint32_t owner);

  std::size_t Size() const { return entries_.size(); }
  std::size_t OwnerSize(std::uint32_t owner) const {
    auto it = perOwner_.find(owner);
    return it == perOwner_.end() ? 0 : it->second;
  }

 private:
  struct Entry {
    HandleKind kind;
    std::uint64_t provider;
    std::uint32_t context;
    std::uint32_t owner;
  };
  const Entry* Lookup(std::uint32_t client, HandleKind kind, std::uint32_t context, std::uint32_t owner) const;
  void Erase(std::uint32_t client);

  RandomSource random_;
  std::size_t limit_;
  std::size_t ownerLimit_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::unordered_map<std::uint32_t, std::size_t> perOwner_;  // owners with entries only
};

}  // namespace bridgesvc
