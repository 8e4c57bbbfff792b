#pragma once
// Whole files read and written by the tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tovrin {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file's bytes, making its folder first when it can.
inline void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace tovrin
