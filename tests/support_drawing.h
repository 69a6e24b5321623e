// Helpers shared by the tests for drawings: slide and KVF files built word by word, a drawing
// read back as records, and the writer's output caught in memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

// 16-bit words, low byte first.
std::string words(std::initializer_list<int> values);

// A slide header: magic, file type and format level, highest x and y, the aspect field, fill
// capability 2 and the byte-order test word.
std::string slide_header(int highest_x, int highest_y, long aspect_field = 10000000);
// A KVF header: magic and the integer number-mode item.
std::string kvf_header();
// A filled rectangle as the converter writes it: the opening triple, the corners from the top
// left round the rectangle, the closing triple.
std::string slide_fill(int left, int top, int right, int bottom);
// A KVF solid, corners top left, top right, bottom left, bottom right.
std::string kvf_solid(int left, int top, int right, int bottom);

std::span<const unsigned char> bytes_of(const std::string& s);

// A drawing as readable records, checked and decoded by the viewer's reader: "header hx hy
// aspect" (slide) or "header" (KVF), "colour c", "vector x1 y1 x2 y2", "fill left right top
// bottom", "solid left right top bottom", "end"; a drawing the reader refuses is the one record
// "bad drawing: " and its message.
std::vector<std::string> records_of(const std::string& file);

// A memory stream for a drawing's output.
class memory_output {
public:
    memory_output();
    ~memory_output();
    memory_output(const memory_output&) = delete;
    memory_output& operator=(const memory_output&) = delete;

    std::FILE* stream() const { return stream_; }
    // What was written; the stream is closed.
    std::string bytes();

private:
    void close();
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};
