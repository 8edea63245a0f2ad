#include "sdk/jov/content_type.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace qoz::jov {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// The service's own table, looked up with the lower-cased extension.
constexpr std::array kPrimary = {
    Entry{"txt", "text/plain"}, Entry{"text", "text/plain"}, Entry{"conf", "text/plain"},
    Entry{"def", "text/plain"}, Entry{"list", "text/plain"}, Entry{"log", "text/plain"},
    Entry{"ini", "text/plain"}, Entry{"in", "text/plain"}, Entry{"htm", "text/html"},
    Entry{"html", "text/html"}, Entry{"css", "text/css"}, Entry{"csv", "text/csv"},
    Entry{"js", "application/javascript"}, Entry{"json", "application/json"},
    Entry{"xml", "application/xml"}, Entry{"pdf", "application/pdf"}, Entry{"zip", "application/zip"},
    Entry{"rtf", "application/rtf"}, Entry{"apk", "application/vnd.android.package-archive"},
    Entry{"doc", "application/msword"}, Entry{"xls", "application/vnd.ms-excel"},
    Entry{"ppt", "application/vnd.ms-powerpoint"},
    Entry{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    Entry{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    Entry{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    Entry{"png", "image/png"}, Entry{"jpg", "image/jpeg"}, Entry{"jpeg", "image/jpeg"},
    Entry{"gif", "image/gif"}, Entry{"svg", "image/svg+xml"}, Entry{"webp", "image/webp"},
    Entry{"bmp", "image/bmp"}, Entry{"ico", "image/x-icon"}, Entry{"tif", "image/tiff"},
    Entry{"tiff", "image/tiff"}, Entry{"mp3", "audio/mpeg"}, Entry{"wav", "audio/x-wav"},
    Entry{"mp4", "video/mp4"}, Entry{"webm", "video/webm"}, Entry{"flv", "video/x-flv"},
    Entry{"mkv", "video/x-matroska"}, Entry{"mov", "video/quicktime"}, Entry{"avi", "video/x-msvideo"},
};

// Further common extensions, matched without regard to ASCII case.
constexpr std::array kGuesses = {
    Entry{"gz", "application/gzip"}, Entry{"tgz", "application/gzip"}, Entry{"tar", "application/x-tar"},
    Entry{"bz2", "application/x-bzip2"}, Entry{"xz", "application/x-xz"}, Entry{"7z", "application/x-7z-compressed"},
    Entry{"rar", "application/vnd.rar"}, Entry{"zst", "application/zstd"}, Entry{"md", "text/markdown"},
    Entry{"yaml", "application/yaml"}, Entry{"yml", "application/yaml"}, Entry{"toml", "application/toml"},
    Entry{"wasm", "application/wasm"}, Entry{"exe", "application/x-msdownload"},
    Entry{"dll", "application/x-msdownload"}, Entry{"msi", "application/x-msdownload"},
    Entry{"iso", "application/x-iso9660-image"}, Entry{"bin", "application/octet-stream"},
    Entry{"sh", "application/x-sh"}, Entry{"py", "text/x-python"}, Entry{"c", "text/x-c"},
    Entry{"h", "text/x-c"}, Entry{"cpp", "text/x-c"}, Entry{"java", "text/x-java-source"},
    Entry{"ts", "video/mp2t"}, Entry{"m4a", "audio/mp4"}, Entry{"aac", "audio/aac"},
    Entry{"flac", "audio/flac"}, Entry{"ogg", "audio/ogg"}, Entry{"opus", "audio/opus"},
    Entry{"mpeg", "video/mpeg"}, Entry{"mpg", "video/mpeg"}, Entry{"wmv", "video/x-ms-wmv"},
    Entry{"avif", "image/avif"}, Entry{"heic", "image/heic"}, Entry{"psd", "image/vnd.adobe.photoshop"},
    Entry{"ttf", "font/ttf"}, Entry{"otf", "font/otf"}, Entry{"woff", "font/woff"},
    Entry{"woff2", "font/woff2"}, Entry{"epub", "application/epub+zip"}, Entry{"odt", "application/vnd.oasis.opendocument.text"},
    Entry{"ods", "application/vnd.oasis.opendocument.spreadsheet"}, Entry{"sql", "application/sql"},
    Entry{"jar", "application/java-archive"}, Entry{"eml", "message/rfc822"}, Entry{"ics", "text/calendar"},
    Entry{"vcf", "text/vcard"}, Entry{"tsv", "text/tab-separated-values"}, Entry{"mjs", "application/javascript"},
};

std::optional<std::string_view> extension_of(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::optional<std::string> content_type_by_extension(std::string_view path) {
  const auto ext = extension_of(path);
  if (!ext || ext->empty() || !base::is_valid_utf8(*ext)) return std::nullopt;
  // Of the characters outside ASCII only KELVIN SIGN lower-cases to an ASCII letter ("k").
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::string lowered;
  for (std::string_view rest = *ext; !rest.empty();) {
    if (rest.starts_with(kKelvin)) {
      lowered += 'k';
      rest.remove_prefix(kKelvin.size());
    } else {
      lowered += rest.front();
      rest.remove_prefix(1);
    }
  }
  lowered = base::ascii_lower(lowered);
  for (const auto& [key, type] : kPrimary) {
    if (key == lowered) return std::string(type);
  }
  for (const auto& [key, type] : kGuesses) {
    if (base::iequals_ascii(key, *ext)) return std::string(type);
  }
  return std::nullopt;
}

}  // namespace qoz::jov
