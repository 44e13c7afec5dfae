// The database files' line reader.
#include "LineReader.h"

LineReader::LineReader(const std::string& path)
    : ownedStream_(std::make_unique<std::ifstream>(path, std::ios::binary)),
      stream_(ownedStream_.get())
{
    atEnd_ = !ownedStream_->is_open();
}

LineReader::LineReader(std::istream& stream) : stream_(&stream) {}

std::size_t LineReader::ReadLine()
{
    if (atEnd_) {
        Advance({});
        return 0;
    }
    std::string line;
    char byte = 0;
    while (true) {
        if (!stream_->get(byte)) {
            atEnd_ = true; // end of file or a read error
            break;
        }
        if (byte == '\n') { // a zero byte stays in the line, which keeps the lines' numbers
            break;
        }
        if (byte != '\r') {
            line.push_back(byte);
        }
    }
    const std::size_t length = line.size();
    Advance(std::move(line));
    return length;
}

void LineReader::Advance(std::string line)
{
    if (!currentLine_.empty()) {
        previousLine_ = currentLine_;
    }
    currentLine_ = std::move(line);
}
