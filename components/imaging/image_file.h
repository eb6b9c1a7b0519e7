#pragma once
// Reading images from files by their content, and writing TIFF pages.

#include <cstdint>
#include <memory>
#include <string>

#include "image_data.h"

namespace telquin::imaging {

// Loads the first image of a file. Missing file: error 53; a file that is
// not a readable TIFF, PNG, BMP, JPEG, PNM or GIF image: kImageUnreadable.
// Both name the file.
std::shared_ptr<ImageData> LoadImageFile(const std::string& path);
// The same for bytes in memory; `name` goes into error texts.
std::shared_ptr<ImageData> DecodeImage(const uint8_t* data, size_t size, const std::string& name);

// Writes the image as an uncompressed TIFF page, as a new file or as the
// file's next page (fax pages go through PageFile).
void WriteTiffPage(const ImageData& image, const std::string& path, int compression, bool append);

}  // namespace telquin::imaging
