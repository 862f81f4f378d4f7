#include "json/rows.hpp"

// Decoding is not written yet: every entry point fails.

namespace kestrova::json {

std::string_view RowList::Row::key(size_t) const { return {}; }
std::string_view RowList::Row::value(size_t) const { return {}; }
std::optional<std::string_view> RowList::Row::get(std::string_view) const { return std::nullopt; }
RowList RowList::null() {
  RowList l;
  l.null_ = true;
  return l;
}
RowList RowList::fromRows(const std::vector<std::optional<RowMap>>&) { return {}; }
RowList::Row RowList::row(size_t) const { return {}; }
std::vector<std::optional<RowList::RowMap>> RowList::toMaps() const { return {}; }
void RowList::appendJSON(std::string& out) const { out += null_ ? "null" : "[]"; }
size_t RowList::jsonSizeHint() const { return 2; }
RowDecoder::RowDecoder(std::string source)
    : text_(std::make_shared<RowText>(RowText{std::move(source), {}})), sc_(text_->source) {}
RowDecoder::Outcome RowDecoder::decode(RowList&) { return Outcome::SyntaxError; }
base::Expected<RowList> decodeRows(std::string) { return base::unexpected(base::Error("not implemented")); }
const MemberSpan* findField(const std::vector<MemberSpan>&, std::string_view) { return nullptr; }
base::Expected<std::vector<MemberSpan>> objectMembers(std::string_view) {
  return base::unexpected(base::Error("not implemented"));
}
base::Expected<std::string> decodeStringField(std::string_view, const MemberSpan&, std::string_view) {
  return base::unexpected(base::Error("not implemented"));
}
base::Expected<int64_t> decodeInt64Field(std::string_view, const MemberSpan&, std::string_view) {
  return base::unexpected(base::Error("not implemented"));
}

}  // namespace kestrova::json
