/*
 * Gives the update records their JSON keys, orders version texts and checks the signatures of a
 * release manifest before handing it out. signing::verify checks the detached signature over the
 * body, then parses it, and where the manifest lists signatures also checks the entry for the
 * given key. Signing failures reach the caller as exceptions, while an unreadable version gives
 * nullopt, equal or false.
 */
#include "tw-protocol/src/update.hpp"

#include <charconv>

#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tw_protocol::update {

const json::Record<UpdateOutcome> kUpdateOutcome{"UpdateOutcome", {
    json::required<&UpdateOutcome::result>("result"),
    json::required<&UpdateOutcome::from>("from"),
    json::required<&UpdateOutcome::to>("to"),
    json::required<&UpdateOutcome::at>("at"),
}};
TW_JSON_RECORD(UpdateOutcome, kUpdateOutcome)

const json::Record<UpdateInfo> kUpdateInfo{"UpdateInfo", {
    json::required<&UpdateInfo::current>("current"),
    json::required<&UpdateInfo::enabled>("enabled"),
    json::required<&UpdateInfo::status>("status"),
    json::nullable<&UpdateInfo::latest>("latest"),
    json::nullable<&UpdateInfo::checked_at>("checked_at"),
    json::nullable<&UpdateInfo::message>("message"),
    json::omitted<&UpdateInfo::stage>("stage"),
    json::omitted<&UpdateInfo::progress>("progress"),
    json::required<&UpdateInfo::requested>("requested"),
    json::omitted<&UpdateInfo::last>("last"),
    json::omitted<&UpdateInfo::size>("size"),
    json::non_empty<&UpdateInfo::notes>("notes"),
    json::non_empty<&UpdateInfo::notes_en>("notes_en"),
}};
TW_JSON_RECORD(UpdateInfo, kUpdateInfo)

const json::Record<Asset> kAsset{"Asset", {
    json::required<&Asset::url>("url"),
    json::required<&Asset::sha256>("sha256"),
    json::required<&Asset::size>("size"),
}};
TW_JSON_RECORD(Asset, kAsset)

const json::Record<ReleaseSignature> kReleaseSignature{"ReleaseSignature", {
    json::required<&ReleaseSignature::key_id>("key_id"),
    json::required<&ReleaseSignature::sig>("sig"),
}};
TW_JSON_RECORD(ReleaseSignature, kReleaseSignature)

const json::Record<Manifest> kManifest{"Manifest", {
    json::required<&Manifest::version>("version"),
    json::required<&Manifest::released_at>("released_at"),
    json::nullable<&Manifest::expires>("expires"),
    json::nullable<&Manifest::signatures>("signatures"),
    json::defaulted<&Manifest::notes>("notes"),
    json::defaulted<&Manifest::notes_en>("notes_en"),
    json::nullable<&Manifest::mac>("mac"),
    json::nullable<&Manifest::windows>("windows"),
    json::nullable<&Manifest::windows_x86>("windows_x86"),
}};
TW_JSON_RECORD(Manifest, kManifest)

std::optional<VersionParts> CompareVersions::parts(std::string_view text) {
  text = tw::trim_ascii(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Suffixes take no part in the order: "v1.4.0-rc.1" and "1.4.0+7" both read as 1.4.0.
  text = text.substr(0, text.find_first_of("-+"));
  if (text.empty()) return std::nullopt;
  // Pieces start at zero and missing ones stay so, which makes "1.2" equal to "1.2.0".
  VersionParts out{};
  for (std::size_t i = 0;; ++i) {
    if (i == out.size()) return std::nullopt;  // a fourth piece
    const std::string_view piece = text.substr(0, text.find('.'));
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
      if (c < '0' || c > '9') return std::nullopt;
    // A number too large for its piece sets ec, so the whole version counts as unreadable instead
    // of wrapping.
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[i]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    // The piece fills the rest of the text, so no dot follows and this was the last one.
    if (piece.size() == text.size()) return out;
    text.remove_prefix(piece.size() + 1);
    if (text.empty()) return std::nullopt;  // "1."
  }
}

std::strong_ordering CompareVersions::operator()(std::string_view a, std::string_view b) const {
  const auto pa = parts(a);
  const auto pb = parts(b);
  // Equal is also the answer when either text is unreadable, so it does not prove that the
  // versions match.
  if (!pa || !pb) return std::strong_ordering::equal;
  return *pa <=> *pb;
}

// Pieces compare as numbers, so "1.10.0" is newer than "1.9.9". Unlike the comparator's equal,
// false here covers both an unreadable text and a version that is the same or older.
bool newer(std::string_view a, std::string_view b) {
  const auto pa = CompareVersions::parts(a);
  const auto pb = CompareVersions::parts(b);
  return pa && pb && *pa > *pb;
}

namespace signing {

namespace {

// The label is part of the signed bytes, so a signature made under one label does not pass under a
// different one.
std::string with_label(std::string_view label, std::string_view body) {
  std::string message;
  message.reserve(label.size() + 1 + body.size());
  message.append(label);
  message.push_back('\n');
  message.append(body);
  return message;
}

}  // namespace

void check(std::string_view message, std::string_view signature, std::string_view key) {
  namespace crypto = push::crypto;
  // `unb64` trims white space and insists that the whole text is canonical
  // base64 (padding, zero leftover bits); it throws the texts we report.
  const auto pk = crypto::unb64<32>("release public key", key);
  const auto sig = crypto::unb64<64>("signature", signature);
  crypto::verify(pk, message, sig);
}

// A signature cannot cover itself, so the list is removed before the text is built. Dumping the
// parsed value makes the result independent of the body's own spacing; a signer has to produce the
// same form.
std::string canonical_body(std::string_view body) {
  json::Value v = json::parse(body);
  if (!v.is_object()) throw tw::Error("expected a manifest object");
  v.erase("signatures");
  return json::dump(v);
}

Manifest verify(std::string_view body, std::string_view signature, std::string_view key) {
  // This covers the body byte for byte, so even a change of white space fails, and nothing is
  // parsed until it passes.
  check(with_label(kDetachedLabel, body), signature, key);
  Manifest manifest;
  try {
    manifest = json::read_text<Manifest>(body);
  } catch (const json::ReadError& e) {
    throw tw::Error(std::string("bad manifest: ") + e.what());
  }
  // Without a list the detached signature is enough. An empty list is still a list: it skips the
  // loop and ends in the throw below.
  if (!manifest.signatures) return manifest;
  const std::string message = with_label(kEmbeddedLabel, canonical_body(body));
  const std::string_view key_text = tw::trim_ascii(key);
  for (const ReleaseSignature& entry : *manifest.signatures) {
    // Entries for other keys are skipped. The first match decides, since a failed check throws and
    // leaves later entries untried.
    if (entry.key_id != key_text) continue;
    check(message, entry.sig, key);
    return manifest;
  }
  throw tw::Error("missing release signature");
}

}  // namespace signing

// A blank address sets the status to "manual" even when auto_update is true, and enabled still
// reports the flag as passed.
UpdateInfo initial_info(bool auto_update, std::string_view update_url) {
  UpdateInfo info;
  info.enabled = auto_update;
  if (tw::trim_ascii(update_url).empty()) {
    info.status = "manual";
    info.message = std::string(kUpdatesOffMessage);
  }
  return info;
}

}  // namespace tw_protocol::update
