#pragma once

// A record's JSON document described once: the ordered list of its members,
// each a key and the struct field it holds. Reading and writing both follow
// that one list, so a key is never spelt twice and the written key order is
// the list's order. Reading uses JsonReader's key rule; writing leaves out
// the members marked as omitted while they hold their type's zero value.
//
//   constexpr auto kAuthorMembers = std::tuple{base::Member("name", &Author::Name),
//                                              base::MemberUnlessZero("avatar", &Author::Avatar)};
//   void to_json(Json& j, const Author& v) { base::WriteMembers(j, v, kAuthorMembers); }
//   void from_json(const Json& j, Author& v) { base::ReadMembers(j, v, kAuthorMembers); }

#include <tuple>

#include "base/json.h"

namespace base {

// `OmitZero`: left out of the document while the field equals T{}.
template <class S, class T, bool OmitZero>
struct JsonMember {
  const char* key;
  T S::*field;
};

template <class S, class T>
constexpr JsonMember<S, T, false> Member(const char* key, T S::*field) {
  return {key, field};
}

template <class S, class T>
constexpr JsonMember<S, T, true> MemberUnlessZero(const char* key, T S::*field) {
  return {key, field};
}

// Replaces `j` with an object holding the members of `v` in list order.
template <class R, class... M>
void WriteMembers(Json& j, const R& v, const std::tuple<M...>& members) {
  j = Json::object();
  std::apply(
      [&](const auto&... m) {
        auto put = [&]<class S, class T, bool OmitZero>(const JsonMember<S, T, OmitZero>& member) {
          if constexpr (OmitZero) {
            SetUnlessZero(j, member.key, v.*member.field);
          } else {
            j[member.key] = v.*member.field;
          }
        };
        (put(m), ...);
      },
      members);
}

// Resets `v` and reads the members of the object `j` into it; a member of
// the wrong type throws as JsonReader does (DecodeJSON makes it an error).
template <class R, class... M>
void ReadMembers(const Json& j, R& v, const std::tuple<M...>& members) {
  JsonReader r(j);
  v = R{};
  std::apply([&](const auto&... m) { (r(m.key, v.*m.field), ...); }, members);
}

}  // namespace base
