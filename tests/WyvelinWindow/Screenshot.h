// A picture of the virtual screen, saved as a BMP file in ZELM_SCREENSHOT_DIR
// for a reviewer and read back pixel by pixel by the checks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include <windows.h>

// A picture of the screen, saved as a BMP file a reviewer can open.
class Screenshot {
public:
    explicit Screenshot(const std::string& name)
    {
        width_ = ::GetSystemMetrics(SM_CXSCREEN);
        height_ = ::GetSystemMetrics(SM_CYSCREEN);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = width_;
        info.bmiHeader.biHeight = -height_; // top-down
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        const HDC screen = ::GetDC(nullptr);
        const HDC memory = ::CreateCompatibleDC(screen);
        void* bits = nullptr;
        const HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        const HGDIOBJ old = ::SelectObject(memory, bitmap);
        ::BitBlt(memory, 0, 0, width_, height_, screen, 0, 0, SRCCOPY);
        ::GdiFlush();
        pixels_.assign(static_cast<const std::uint32_t*>(bits),
                       static_cast<const std::uint32_t*>(bits) + static_cast<size_t>(width_) * height_);
        ::SelectObject(memory, old);
        ::DeleteObject(bitmap);
        ::DeleteDC(memory);
        ::ReleaseDC(nullptr, screen);
        Save(name, info.bmiHeader);
    }

    // The colour at a screen point.
    COLORREF At(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) {
            return CLR_INVALID;
        }
        const std::uint32_t p = pixels_[static_cast<size_t>(y) * width_ + x];
        return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
    }

    // The colour that most of a screen rectangle has.
    COLORREF Dominant(const RECT& rect) const
    {
        std::map<COLORREF, int> counts;
        for (int y = rect.top; y < rect.bottom; ++y) {
            for (int x = rect.left; x < rect.right; ++x) {
                ++counts[At(x, y)];
            }
        }
        COLORREF best = CLR_INVALID;
        int most = 0;
        for (const auto& [colour, count] : counts) {
            if (count > most) {
                best = colour;
                most = count;
            }
        }
        return best;
    }

private:
    void Save(const std::string& name, BITMAPINFOHEADER header) const
    {
        const char* folder = std::getenv("ZELM_SCREENSHOT_DIR");
        if (!folder || !*folder) {
            return;
        }
        // The folder comes as a host path; drive Z: is the host's root.
        std::string path = std::string("Z:") + folder + "/" + name + ".bmp";
        for (char& c : path) {
            c = c == '/' ? '\\' : c;
        }
        header.biHeight = -height_;
        BITMAPFILEHEADER file{};
        file.bfType = 0x4D42;
        file.bfOffBits = sizeof(file) + sizeof(header);
        file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels_.size() * 4);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&file), sizeof(file));
        out.write(reinterpret_cast<const char*>(&header), sizeof(header));
        // Opaque, so that every viewer shows what the screen showed.
        std::vector<std::uint32_t> opaque(pixels_);
        for (auto& pixel : opaque) {
            pixel |= 0xFF000000u;
        }
        out.write(reinterpret_cast<const char*>(opaque.data()), static_cast<std::streamsize>(opaque.size() * 4));
    }

    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint32_t> pixels_;
};
