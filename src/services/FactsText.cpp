/*
 * Writer appends every value as its byte count, a colon and its bytes, numbers as decimal text and
 * each list after its element count; Reader takes them back in the same order. A Reader's first
 * failure clears ok_ and makes every later Get fail. DecodeFacts therefore chains its reads
 * unchecked and tests Whole once, and any change to the field order has to be made in both
 * functions.
 */
#include "FactsText.h"

#include <charconv>
#include <functional>

namespace tarsel {

namespace {

class Writer {
public:
    Writer& Put(const std::string& value) {
        // "ab" becomes "2:ab", and the number 300 becomes "3:300" through the overload below.
        text_ += std::to_string(value.size()) + ":" + value;
        return *this;
    }
    Writer& Put(long long value) { return Put(std::to_string(value)); }
    std::string Text() const { return text_; }

private:
    std::string text_;
};

class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}
    bool Get(std::string& value) {
        const std::size_t colon = text_.find(':', at_);
        std::size_t size = 0;
        // Fails after an earlier failure, on no colon, an empty or non-numeric length, or a length
        // beyond the text left. At 0 in "3:abc1:x" the colon is at 1, the value becomes "abc" and
        // at_ moves to 5.
        if (!ok_ || colon == std::string::npos || colon == at_ ||
            std::from_chars(text_.data() + at_, text_.data() + colon, size).ptr !=
                text_.data() + colon ||
            size > text_.size() - colon - 1) {
            ok_ = false;
            return false;
        }
        value = text_.substr(colon + 1, size);
        at_ = colon + 1 + size;
        return true;
    }
    // A number is an item of decimal digits, parsed whole into long long and then cast to the
    // field's type; an empty item is refused.
    template <class Number> bool Get(Number& value) {
        std::string digits;
        long long number = 0;
        if (!Get(digits) ||
            std::from_chars(digits.data(), digits.data() + digits.size(), number).ptr !=
                digits.data() + digits.size() ||
            digits.empty()) {
            ok_ = false;
            return false;
        }
        value = static_cast<Number>(number);
        return true;
    }
    bool Get(bool& value) {
        int number = 0;
        // Only 0 and 1 are read as booleans; any other number ends the reading.
        if (!Get(number) || (number != 0 && number != 1))
            return ok_ = false;
        value = number == 1;
        return true;
    }
    // Bytes left over after the last field make the text not EncodeFacts' output, as does any
    // failure.
    bool Whole() const { return ok_ && at_ == text_.size(); }

private:
    // A reference: the text must outlive the Reader, as DecodeFacts' argument does.
    const std::string& text_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

} // namespace

std::string EncodeFacts(const DatabaseFacts& facts) {
    Writer out;
    out.Put(facts.shutdownMode).Put(facts.activeIndexes).Put(facts.pageSize).Put(facts.owner);
    out.Put(facts.dialect).Put(facts.odsMajor).Put(facts.odsMinor).Put(facts.backupState);
    out.Put(facts.sweepInterval).Put(facts.pageBuffers).Put(facts.forcedWrites);
    out.Put(facts.readOnly).Put(facts.reserveSpace);
    out.Put(static_cast<long long>(facts.secondaryFiles.size()));
    for (const std::string& file : facts.secondaryFiles)
        out.Put(file);
    out.Put(static_cast<long long>(facts.shadowFiles.size()));
    for (const ShadowFile& shadow : facts.shadowFiles)
        out.Put(shadow.number).Put(shadow.path);
    out.Put(facts.differenceFile);
    out.Put(static_cast<long long>(facts.systemComments.size()));
    for (const SystemComment& comment : facts.systemComments)
        out.Put(comment.kind).Put(comment.name).Put(comment.text);
    out.Put(facts.fileId).Put(facts.holdsAccounts).Put(facts.encrypted).Put(facts.throughServer);
    out.Put(facts.serverPid).Put(facts.activeUserIndexes);
    return out.Text();
}

std::optional<DatabaseFacts> DecodeFacts(const std::string& text) {
    DatabaseFacts facts;
    Reader in(text);
    in.Get(facts.shutdownMode), in.Get(facts.activeIndexes), in.Get(facts.pageSize);
    in.Get(facts.owner), in.Get(facts.dialect), in.Get(facts.odsMajor), in.Get(facts.odsMinor);
    in.Get(facts.backupState), in.Get(facts.sweepInterval), in.Get(facts.pageBuffers);
    in.Get(facts.forcedWrites), in.Get(facts.readOnly), in.Get(facts.reserveSpace);
    // A count far beyond the text's own size is no count of ours.
    const auto items = [&](const std::function<void()>& one) {
        std::size_t count = 0;
        // A failed count reads no items, and the failure carries on to Whole.
        if (!in.Get(count) || count > text.size())
            return;
        for (std::size_t i = 0; i < count; ++i)
            one();
    };
    // Each element is added before it is read; a failed read leaves a half-filled element, which
    // is dropped with the rest when Whole fails.
    items([&] { in.Get(facts.secondaryFiles.emplace_back()); });
    items([&] {
        ShadowFile& shadow = facts.shadowFiles.emplace_back();
        in.Get(shadow.number), in.Get(shadow.path);
    });
    in.Get(facts.differenceFile);
    items([&] {
        SystemComment& comment = facts.systemComments.emplace_back();
        in.Get(comment.kind), in.Get(comment.name), in.Get(comment.text);
    });
    in.Get(facts.fileId), in.Get(facts.holdsAccounts), in.Get(facts.encrypted);
    in.Get(facts.throughServer), in.Get(facts.serverPid), in.Get(facts.activeUserIndexes);
    if (!in.Whole())
        return std::nullopt;
    return facts;
}

} // namespace tarsel
