// The broker's table of provider handles. Clients never see the provider's own values (addresses
// on the server side, 64 bits wide on x86_64): every context, key and hash the provider copy
// hands out is entered here under a fresh random 32-bit number, and that number is what crosses
// the interface. A key or hash entry belongs to one context entry, and every lookup names the
// context it expects, so a handle is only good together with the context it came from; releasing
// a context drops its keys and hashes with it. Every entry carries its owner (the client process)
// and that owner's user: another owner's lookups fail as if the number had never been handed out.
// Each owner holds at most its share of the table and the owners of one user together at most
// the user's share, smaller than the table, so that neither one client nor any number of clients
// of one user can fill it for the others; an owner that has ended is dropped with everything it
// held.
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
  static constexpr std::size_t kDefaultUserLimit = 1u << 14;

  explicit HandleTable(RandomSource random, std::size_t limit = kDefaultLimit,
                       std::size_t ownerLimit = kDefaultOwnerLimit, std::size_t userLimit = kDefaultUserLimit)
      : random_(std::move(random)), limit_(limit), ownerLimit_(ownerLimit), userLimit_(userLimit) {}

  // Enters a provider value for `owner`, a client of `user`; the new client number, or 0 when the
  // table, the owner's share or the user's share is full or no unused non-zero number could be
  // drawn. `context` is 0 for a context entry, else the client number of the context the key or
  // hash belongs to (which must exist and be the owner's).
  std::uint32_t Add(HandleKind kind, std::uint64_t provider, std::uint32_t context, std::uint32_t owner,
                    std::uint32_t user);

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
  std::size_t OwnerSize(std::uint32_t owner) const { return CountOf(perOwner_, owner); }
  std::size_t UserSize(std::uint32_t user) const { return CountOf(perUser_, user); }

 private:
  struct Entry {
    HandleKind kind;
    std::uint64_t provider;
    std::uint32_t context;
    std::uint32_t owner;
    std::uint32_t user;
  };
  using Counts = std::unordered_map<std::uint32_t, std::size_t>;  // holders with entries only
  static std::size_t CountOf(const Counts& counts, std::uint32_t holder) {
    auto it = counts.find(holder);
    return it == counts.end() ? 0 : it->second;
  }
  static void CountOff(Counts& counts, std::uint32_t holder);
  const Entry* Lookup(std::uint32_t client, HandleKind kind, std::uint32_t context, std::uint32_t owner) const;
  void Erase(std::uint32_t client);

  RandomSource random_;
  std::size_t limit_;
  std::size_t ownerLimit_;
  std::size_t userLimit_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  Counts perOwner_, perUser_;
};

}  // namespace bridgesvc
