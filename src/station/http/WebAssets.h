#pragma once
#include <cstddef>
#include <span>
#include <string>

// The page's files, built into the program from src/station/web.
struct WebAsset {
    const char* name;         // file name, served as "/" + name
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

// The asset called name, or null.
const WebAsset* findWebAsset(const std::string& name);
// Every file of the page.
std::span<const WebAsset> webAssets();
