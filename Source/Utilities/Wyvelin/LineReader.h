// Reads a database file line by line: a line ends at LF or at the end of the
// file (a zero byte is part of its line, so binary garbage stays one line of
// its own); CR is dropped wherever it occurs; lines have no length limit. A
// file that cannot be opened reads as an empty file.
#pragma once

#include <cstddef>
#include <fstream>
#include <istream>
#include <memory>
#include <string>

class LineReader {
public:
    // Opens the file and owns the stream.
    explicit LineReader(const std::string& path);
    // Reads an open stream that stays the caller's.
    explicit LineReader(std::istream& stream);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The length of the line read: 0 for an empty line and at the end.
    std::size_t ReadLine();
    // True until a read has met the end of the file or a read error.
    bool HasMore() const noexcept { return !atEnd_; }

    const std::string& Line() const noexcept { return currentLine_; }
    const std::string& PreviousLine() const noexcept { return previousLine_; }

private:
    void Advance(std::string line);

    std::string previousLine_;
    std::string currentLine_;
    std::unique_ptr<std::ifstream> ownedStream_;
    std::istream* stream_;
    bool atEnd_ = false;
};
