// Helpers shared by the tests for drawings: builders spelt out byte by byte, so that they stay
// independent of the writer's own constants, and records through the viewer's reader.
#include "support_drawing.h"

#include <cstdlib>

#include "../viewer/drawing_reader.h"
#include "support.h"

std::string words(std::initializer_list<int> values) {
    std::string s;
    for (const int v : values) s += le16(v);
    return s;
}

std::string slide_header(int highest_x, int highest_y, long aspect_field) {
    // The length of 16 is the 13 letters and space plus CR, LF and 0x1A. The NUL goes on as a char
    // of its own, because appending a C string stops at its first NUL.
    return std::string("Quorval Slide\r\n\x1a", 16) + '\0' + "V\x02" +
           words({highest_x, highest_y}) + le32(aspect_field) + words({2, 0x1234});
}

std::string kvf_header() {
    return std::string("Quorval KVF 1.0\r\n\x1a", 18) + '\0' + "\x87" + words({0});
}

std::string slide_fill(int left, int top, int right, int bottom) {
    return words({0xFD00, 4, -2, 0xFD00, left, top, 0xFD00, right, top, 0xFD00, right, bottom,
                  0xFD00, left, bottom, 0xFD00, 4, -2});
}

// The corners run row by row, not round the shape as in slide_fill: the bottom left comes before
// the bottom right.
std::string kvf_solid(int left, int top, int right, int bottom) {
    std::string s = "\x0b";
    return s.append(words({left, top, right, top, left, bottom, right, bottom}));
}

// The span only borrows the characters, so s must outlive it and stay unchanged; a temporary
// string is gone after the full expression.
std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::vector<std::string> records_of(const std::string& file) {
    const read_result read = read_drawing(bytes_of(file));
    if (!read.ok) return {"bad drawing: " + read.message};
    const drawing_file& d = read.drawing;
    // A record's name and its numbers.
    const auto record = [](const char* name, std::initializer_list<int> values) {
        std::string s = name;
        for (const int v : values) s.append(" ").append(std::to_string(v));
        return s;
    };
    std::vector<std::string> out = {
        d.format == drawing_format::kvf
            ? record("header", {})
            : record("header", {d.slide.highest_x, d.slide.highest_y, d.slide.aspect})};
    drawing_record r;
    record_cursor cursor = first_record(d);
    while (next_record(d, cursor, r)) {
        switch (r.kind) {
            case record_kind::colour: out.push_back(record("colour", {r.colour})); break;
            case record_kind::vector:
                out.push_back(record("vector", {r.x1, r.y1, r.x2, r.y2}));
                break;
            // Both x values come before the y values, unlike a vector: x1=1, y1=2, x2=5, y2=6
            // gives "fill 1 5 2 6" but "vector 1 2 5 6".
            case record_kind::fill: out.push_back(record("fill", {r.x1, r.x2, r.y1, r.y2})); break;
            case record_kind::solid:
                out.push_back(record("solid", {r.x1, r.x2, r.y1, r.y2}));
                break;
            case record_kind::number_mode: out.push_back("number mode"); break;
            case record_kind::end: out.push_back("end"); break;
        }
    }
    return out;
}

// open_memstream keeps both addresses and stores through them later, so the object must not move.
// data_ and size_ are declared before stream_, so their initializers run first and cannot
// overwrite what the call stores.
memory_output::memory_output() : stream_(open_memstream(&data_, &size_)) {}

memory_output::~memory_output() {
    // Closing comes first, since fclose may still write to or reallocate the buffer, which is then
    // the caller's to free.
    close();
    std::free(data_);
}

std::string memory_output::bytes() {
    // data_ and size_ are only sure to be current after a flush or close. The explicit size keeps
    // NUL bytes in the result.
    close();
    return {data_, size_};
}

void memory_output::close() {
    if (stream_ != nullptr) std::fclose(stream_);
    // Cleared so that a second bytes(), or the destructor after it, does not close the stream
    // twice.
    stream_ = nullptr;
}
