/*
 * Turns flash records and their package lists into JSON and CSV text, and back again. On the JSON
 * side, packages, journal and page all build the same package array shape, and dump writes any of
 * them as one line with invalid UTF-8 replaced. On the CSV side, every text column goes through
 * field, which cleans the text, guards each piece against being read as a formula, and then quotes
 * it. line writes its columns in the order that header names them.
 */
#include "station/record/RecordCodec.h"

#include "base/Cause.h"

namespace tavi {

namespace {

// These are the leading characters that a spreadsheet may read as the start of a formula.
bool startsFormula(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }

// Text as a spreadsheet may show it: invalid UTF-8 and control bytes
// (other than a line break) become U+FFFD.
std::string cleanText(const std::string& value)
{
    static const std::string REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(value.size());
    // Walks the bytes once. An ASCII byte is kept or replaced on its own; a lead byte is kept,
    // with its continuation bytes, only when the whole sequence is valid.
    for (size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x80) {
            out += (c < 0x20 && c != '\n') || c == 0x7f ? REPLACEMENT : std::string(1, static_cast<char>(c));
            ++i;
            continue;
        }
        // Sequence length from the lead byte: 0xC2 to 0xDF give two, 0xE0 to 0xEF three, 0xF0 to
        // 0xF4 four. Continuation bytes and the overlong leads 0xC0 and 0xC1 get 0.
        size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
        // Bytes 0xF5 and above would otherwise count as three-byte leads in the line above, but
        // they start no valid sequence.
        if (c >= 0xf5) length = 0;
        bool valid = length != 0 && i + length <= value.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(value[i + k]) & 0xc0) == 0x80;
        if (valid && length == 3) {
            const auto d = static_cast<unsigned char>(value[i + 1]);
            valid = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);  // overlong, surrogate
        }
        if (valid && length == 4) {
            const auto d = static_cast<unsigned char>(value[i + 1]);
            // Rejects four-byte forms that are overlong (0xF0 then less than 0x90) or above
            // U+10FFFF (0xF4 then 0x90 or more).
            valid = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
        }
        if (valid) {
            out.append(value, i, length);
            i += length;
        } else {
            // Only the lead byte is replaced, and the bytes after it are judged again. So 0xE0
            // 0x80 0x80 becomes three U+FFFD, since each 0x80 then gets length 0.
            out += REPLACEMENT;
            ++i;
        }
    }
    return out;
}

} // namespace

nlohmann::json RecordCodec::packages(const std::vector<RecordStore::Package>& packages)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : packages) list.push_back({{"slot", p.slot}, {"name", p.name}, {"sha256", p.sha256}});
    return list;
}

std::string RecordCodec::packagesText(const std::vector<RecordStore::Package>& list) { return dump(packages(list)); }

std::vector<RecordStore::Package> RecordCodec::packagesFrom(const nlohmann::json& list)
{
    std::vector<RecordStore::Package> packages;
    if (!list.is_array()) return packages;
    for (const auto& item : list) {
        if (!item.is_object()) continue;
        packages.push_back({item.value("slot", ""), item.value("name", ""), item.value("sha256", "")});
    }
    return packages;
}

std::vector<RecordStore::Package> RecordCodec::packagesFromText(const std::string& text)
{
    // Parsing without exceptions gives a discarded value for bad text, which is not an array, so
    // malformed text yields no packages.
    return packagesFrom(nlohmann::json::parse(text, nullptr, false));
}

nlohmann::json RecordCodec::journal(const RecordStore::Flash& f)
{
    return {{"id", f.id},
            {"uid", f.uid},
            {"station", f.station},
            {"started", f.started},
            {"serial", f.serial},
            {"model", f.model},
            {"path", f.path},
            {"packages", packages(f.packages)},
            {"result", f.result},
            {"failure", f.failure},
            {"code", f.code},
            {"detail", f.detail},
            {"answer", f.answer},
            {"durationMs", f.durationMs},
            {"bytes", f.bytes},
            {"release", f.release},
            {"workOrder", f.workOrder}};
}

RecordStore::Flash RecordCodec::fromJournal(const nlohmann::json& item)
{
    RecordStore::Flash f;
    f.id = item.value("id", int64_t{0});
    f.uid = item.value("uid", "");
    f.station = item.value("station", "");
    f.started = item.value("started", "");
    f.serial = item.value("serial", "");
    f.model = item.value("model", "");
    f.path = item.value("path", "");
    // Missing keys fall back to the defaults given. recorded is not in the journal's form, so it
    // stays true.
    if (item.contains("packages")) f.packages = packagesFrom(item["packages"]);
    f.result = item.value("result", "");
    f.failure = item.value("failure", "");
    f.code = item.value("code", "");
    f.detail = item.value("detail", "");
    f.answer = item.value("answer", "");
    f.durationMs = item.value("durationMs", int64_t{0});
    f.bytes = item.value("bytes", int64_t{0});
    f.release = item.value("release", "");
    f.workOrder = item.value("workOrder", "");
    return f;
}

nlohmann::json RecordCodec::page(const RecordStore::Flash& f)
{
    // Unlike journal, this carries recorded and the advice for the code, and leaves out bytes.
    return {{"id", f.id},
            {"uid", f.uid},
            {"station", f.station},
            {"started", f.started},
            {"serial", f.serial},
            {"model", f.model},
            {"path", f.path},
            {"packages", packages(f.packages)},
            {"result", f.result},
            {"failure", f.failure},
            {"code", f.code},
            {"advice", advice(f.code)},
            {"detail", f.detail},
            {"answer", f.answer},
            {"durationMs", f.durationMs},
            {"recorded", f.recorded},
            {"release", f.release},
            {"workOrder", f.workOrder}};
}

std::string RecordCodec::advice(const std::string& code)
{
    // An empty code or the Ok code gets no advice. Otherwise the first row of the cause table with
    // the same code supplies it.
    if (code.empty() || code == tavi::causeCode(tavi::Cause::Ok)) return "";
    for (const tavi::causes::Row& row : tavi::causes::ROWS)
        if (row.code == code) return std::string(row.advice);
    return "";
}

std::string RecordCodec::dump(const nlohmann::json& value)
{
    // Writes compact JSON with no indent, keeps non-ASCII as UTF-8, and replaces invalid bytes
    // instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One CSV field: quoted when needed; a field that a spreadsheet would take
// for a formula gets a leading apostrophe, since serials and failure lines
// come from devices. A spreadsheet may split on ';' or a tab as well as on
// ',' (and so may its user, after the import), so every piece after one of
// those gets its own apostrophe too: each cell it may become starts with
// text.
std::string RecordCodec::field(const std::string& value)
{
    const std::string clean = cleanText(value);
    std::string text;
    bool pieceStart = true;
    for (char c : clean) {
        // Spaces and double quotes do not end a piece's start, so the first other character
        // decides: a space then =x becomes a space then '=x.
        if (pieceStart && c != ' ' && c != '"') {
            if (startsFormula(c)) text += '\'';
            pieceStart = false;
        }
        text += c;
        // For example, a;-b becomes a;'-b, which holds a ';' and is therefore also wrapped in
        // double quotes.
        if (c == ';' || c == ',' || c == '\n') pieceStart = true;
    }
    // Quotes the field as RFC 4180 does: the field is wrapped in double quotes and each double
    // quote inside is doubled.
    if (text.find_first_of(",;\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string RecordCodec::line(const RecordStore::Flash& f, bool withStation)
{
    std::string packages;
    // Packages are joined as SLOT=NAME sha256:DIGEST, separated by a ';' and a space, so two or
    // more packages always give a quoted field.
    for (const RecordStore::Package& p : f.packages) {
        if (!packages.empty()) packages += "; ";
        packages += p.slot + "=" + p.name + " sha256:" + p.sha256;
    }
    // id and durationMs are numbers and skip field. The column order must match header's, with the
    // station column present only when withStation is set.
    return std::to_string(f.id) + "," + field(f.started) + "," + field(f.serial) + "," + field(f.model) + "," +
           field(f.path) + "," + field(packages) + "," + field(f.result) + "," + field(f.failure) + "," +
           std::to_string(f.durationMs) + "," + field(f.code) + (withStation ? "," + field(f.station) : std::string()) +
           "," + field(f.release) + "," + field(f.workOrder) + "\r\n";
}


std::string RecordCodec::header(bool withStation)
{
    // The cause's code follows the columns the export always had; the
    // line's station column follows it; the release and the work order
    // come after all of them.
    return withStation ? "id,started,serial,model,path,packages,result,failure,duration_ms,code,station,release,work_order\r\n"
                       : "id,started,serial,model,path,packages,result,failure,duration_ms,code,release,work_order\r\n";
}

} // namespace tavi
