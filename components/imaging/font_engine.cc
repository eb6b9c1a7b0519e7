/*
 * Turns a logical font description into a FreeType face opened at one size, with its metrics in
 * dots, and draws glyphs from it on demand. Create asks fontconfig for a font file, reads its
 * measures in design units, works out an em size for each direction and takes a shared instance of
 * that size. The caches are statics without a lock of their own, so Create, WarmUp, GetGlyph and
 * the destructor hold the engine lock around them. The helpers below must not take it again, since
 * the mutex is not recursive.
 */
#include "font_engine.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "text_codec.h"

namespace telquin::imaging {

namespace {

// Cell height of a description whose height is 0: 12 points at 200 dpi.
constexpr int kDefaultCellHeight = 33;
// Larger sizes are refused: one glyph of 2048 dots is already 512 KB.
constexpr double kMaxPpem = 2048;
// Faces at one size kept open for reuse; pages are drawn in one font, so a
// few cover every job without re-rasterising glyphs.
constexpr size_t kInstanceCacheSize = 8;
// Face names and font files remembered with what fontconfig found for them.
constexpr size_t kNameCacheSize = 64;

// FreeType and fontconfig state is shared by every control of the process;
// one lock keeps it consistent when controls are used on several threads.
std::mutex& EngineMutex() {
  static std::mutex mutex;
  return mutex;
}

FT_Library Library() {
  // If the start fails, the exception leaves the static unset and the next call tries again. The
  // library is not shut down here, so cached faces can still be closed at process exit.
  static FT_Library library = [] {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0)
      throw AppError(kImageFontFailed, "the font engine (FreeType) cannot start");
    return lib;
  }();
  return library;
}

// What fontconfig chose. The index picks one face of a file that holds several; the family is the
// one found, which can differ from the one asked for and is reported in the metrics.
struct FaceMatch {
  std::string file;
  int index = 0;
  std::string family;
};

// Measures in the font's design units, not dots; Create scales them by ppem / units_per_em.
// Descent is positive downwards, while the underline and strike positions are positive upwards
// from the baseline.
struct FaceInfo {
  double units_per_em = 1000;
  double win_ascent = 0;
  double win_descent = 0;
  double average_width = 0;
  double max_advance = 0;
  double underline_position = 0;
  double underline_thickness = 0;
  double strike_position = 0;
  double strike_size = 0;
};

std::string FamilyOf(FcPattern* font) {
  FcChar8* family = nullptr;
  if (FcPatternGetString(font, FC_FAMILY, 0, &family) == FcResultMatch && family)
    return reinterpret_cast<const char*>(family);
  return "";
}

// A font can carry several family names, for instance in different languages, so each is compared,
// ignoring case, before the face counts as not installed.
bool HasFamily(FcPattern* font, const std::string& wanted) {
  FcChar8* family = nullptr;
  for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &family) == FcResultMatch; ++i)
    if (FcStrCmpIgnoreCase(family, reinterpret_cast<const FcChar8*>(wanted.c_str())) == 0)
      return true;
  return false;
}

// Fontconfig's spacing values rise from proportional to character cell, so >= accepts
// character-cell fonts too. A font that states no spacing counts as proportional.
bool IsMono(FcPattern* font) {
  int spacing = 0;
  return FcPatternGetInteger(font, FC_SPACING, 0, &spacing) == FcResultMatch && spacing >= FC_MONO;
}

// One fontconfig match; null when fontconfig finds nothing at all.
FcPattern* MatchOnce(const std::string& family, int weight, bool italic, bool mono) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  // Weight 0 leaves the choice to fontconfig's defaults. Other weights are on the OpenType scale
  // and need converting: 400 becomes fontconfig's 80, 700 its 200.
  if (weight > 0)
    FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
  if (italic)
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ITALIC);
  if (mono)
    FcPatternAddInteger(pattern, FC_SPACING, FC_MONO);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  // Both substitutions have to run before the match: the first applies the configured aliases, the
  // second fills in what is still unset.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* font = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  return font;
}

// A face that is not installed gets fontconfig's nearest fixed-pitch face:
// its plain nearest match is often proportional, which would break every
// column of a fixed-pitch page.
FaceMatch MatchFace(const std::string& face_utf8, int weight, bool italic) {
  static std::map<std::tuple<std::string, int, bool>, FaceMatch> cache;
  const auto key = std::make_tuple(face_utf8, weight, italic);
  if (auto it = cache.find(key); it != cache.end())
    return it->second;
  if (!FcInit())
    throw AppError(kImageFontFailed, "the font configuration cannot be loaded");

  const std::string wanted = face_utf8.empty() ? "monospace" : face_utf8;
  FcPattern* font = MatchOnce(wanted, weight, italic, false);
  // An empty name is left out of this check: it asked for the alias "monospace", which the font
  // found need not bear as its family. Spacing is only a preference to fontconfig, so the second
  // match may still be proportional; the third then gives up the asked name.
  if (font && !face_utf8.empty() && !HasFamily(font, face_utf8)) {
    FcPatternDestroy(font);
    font = MatchOnce(wanted, weight, italic, true);
    if (font && !IsMono(font)) {
      FcPatternDestroy(font);
      font = MatchOnce("monospace", weight, italic, true);
    }
  }
  FcChar8* file = nullptr;
  if (!font || FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) {
    if (font)
      FcPatternDestroy(font);
    throw AppError(kImageFontFailed, "no font found for the face '" + face_utf8 + "'");
  }
  FaceMatch match;
  // The string belongs to the pattern, so it is copied before the pattern is destroyed.
  match.file = reinterpret_cast<const char*>(file);
  FcPatternGetInteger(font, FC_INDEX, 0, &match.index);
  match.family = FamilyOf(font);
  FcPatternDestroy(font);
  // Face names come from job files: keep the cache from growing job by job.
  if (cache.size() >= kNameCacheSize)
    cache.clear();
  cache.emplace(key, match);
  return match;
}

// The caller owns the face returned and must close it with FT_Done_Face.
FT_Face OpenFace(const FaceMatch& match) {
  FT_Face face = nullptr;
  if (FT_New_Face(Library(), match.file.c_str(), match.index, &face) != 0)
    throw AppError(kImageFontFailed, "the font file '" + match.file + "' cannot be opened");
  if (!FT_IS_SCALABLE(face)) {
    FT_Done_Face(face);
    throw AppError(kImageFontFailed, "the font file '" + match.file + "' is not scalable");
  }
  return face;
}

FaceInfo ReadFaceInfo(const FaceMatch& match) {
  static std::map<std::pair<std::string, int>, FaceInfo> cache;
  const auto key = std::make_pair(match.file, match.index);
  if (auto it = cache.find(key); it != cache.end())
    return it->second;
  FT_Face face = OpenFace(match);
  FaceInfo info;
  info.units_per_em = face->units_per_EM > 0 ? face->units_per_EM : 1000;
  info.max_advance = face->max_advance_width;
  info.underline_position = face->underline_position;
  info.underline_thickness = face->underline_thickness;
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // FreeType marks an absent OS/2 table with version 0xFFFF. The general ascender and descender
  // then stand in; the descender is negative below the baseline, hence the sign change.
  if (os2 && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
    info.win_ascent = os2->usWinAscent;
    info.win_descent = os2->usWinDescent;
    info.strike_position = os2->yStrikeoutPosition;
    info.strike_size = os2->yStrikeoutSize;
  } else {
    info.win_ascent = face->ascender;
    info.win_descent = -face->descender;
    info.strike_position = face->ascender / 3.0;
    info.strike_size = face->underline_thickness;
  }
  // Create divides by the sum of these two, so it must end up above zero.
  if (info.win_ascent + info.win_descent <= 0) {
    info.win_ascent = info.units_per_em * 0.8;
    info.win_descent = info.units_per_em * 0.2;
  }
  // Also a divisor in Create: the chain of fallbacks ends at half an em, which is always positive.
  info.average_width = os2 && os2->version != 0xFFFF && os2->xAvgCharWidth > 0
                           ? os2->xAvgCharWidth
                           : (info.max_advance > 0 ? info.max_advance : info.units_per_em / 2);
  // A fixed-pitch face is sized by its pitch: newer faces average their
  // width over every glyph (marks, wide glyphs), which would put the
  // columns off the asked pitch.
  FT_Fixed pitch = 0;
  // FT_LOAD_NO_SCALE returns the advance in design units, like the other measures; no size has
  // been set on this face.
  if (FT_IS_FIXED_WIDTH(face) &&
      FT_Get_Advance(face, FT_Get_Char_Index(face, 'x'), FT_LOAD_NO_SCALE, &pitch) == 0 &&
      pitch > 0)
    info.average_width = static_cast<double>(pitch);
  FT_Done_Face(face);
  if (cache.size() >= kNameCacheSize)
    cache.clear();
  cache.emplace(key, info);
  return info;
}

}  // namespace

// A face opened at one size, with the glyphs rasterised so far.
class FontInstance {
 public:
  FontInstance(const FaceMatch& match, FT_F26Dot6 width26, FT_F26Dot6 height26)
      : face_(OpenFace(match)) {
    // At 72 dpi a point is one dot, so the 26.6 sizes count dots: 33 dots are passed as 2112. The
    // destructor does not run when a constructor throws, so the face is closed here.
    if (FT_Set_Char_Size(face_, width26, height26, 72, 72) != 0) {
      FT_Done_Face(face_);
      throw AppError(kImageFontFailed, "the font '" + match.family + "' cannot be set to " +
                                           std::to_string(width26 / 64) + " x " +
                                           std::to_string(height26 / 64) + " dots");
    }
  }
  ~FontInstance() { FT_Done_Face(face_); }
  FontInstance(const FontInstance&) = delete;
  FontInstance& operator=(const FontInstance&) = delete;

  // Called with the engine lock held.
  const Glyph& GetGlyph(char32_t code_point) {
    // Glyphs are held by pointer here and in map nodes below, so references already handed out
    // stay valid while more glyphs are added.
    if (code_point < ascii_.size() && ascii_[code_point])
      return *ascii_[code_point];
    if (auto it = others_.find(code_point); it != others_.end())
      return it->second;
    Glyph glyph = Render(code_point);
    if (code_point < ascii_.size()) {
      ascii_[code_point] = std::make_unique<Glyph>(std::move(glyph));
      return *ascii_[code_point];
    }
    return others_.emplace(code_point, std::move(glyph)).first->second;
  }

 private:
  Glyph Render(char32_t code_point) {
    constexpr FT_Int32 kFlags = FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME;
    const FT_UInt index = FT_Get_Char_Index(face_, code_point);
    // A code point the font lacks has index 0, the font's missing-character glyph; a glyph that
    // fails to load falls back to the same one.
    if (FT_Load_Glyph(face_, index, kFlags) != 0 && FT_Load_Glyph(face_, 0, kFlags) != 0)
      throw AppError(kImageFontFailed, "the character U+" + std::to_string(code_point) +
                                           " cannot be drawn in this font");
    const FT_GlyphSlot slot = face_->glyph;
    Glyph glyph;
    // Rounds 26.6 to whole dots: an advance of 800 (12.5 dots) gives 832 >> 6 = 13.
    glyph.advance = static_cast<int>((slot->advance.x + 32) >> 6);
    glyph.left = slot->bitmap_left;
    glyph.rise = slot->bitmap_top;
    const FT_Bitmap& bitmap = slot->bitmap;
    // A space ends here: no bitmap, but its advance is kept.
    if (bitmap.width == 0 || bitmap.rows == 0 || bitmap.pixel_mode != FT_PIXEL_MODE_MONO)
      return glyph;
    glyph.bitmap =
        NewPix(static_cast<int>(bitmap.width), static_cast<int>(bitmap.rows), 1, "a glyph");
    // Rows are copied by whole bytes through SET_DATA_BYTE, because Leptonica keeps its pixels in
    // host-order words and a plain copy would swap them on little-endian machines.
    const int bytes = static_cast<int>((bitmap.width + 7) / 8);
    const int wpl = pixGetWpl(glyph.bitmap.get());
    l_uint32* line = pixGetData(glyph.bitmap.get());
    for (unsigned row = 0; row < bitmap.rows; ++row, line += wpl) {
      const unsigned char* src = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
      for (int i = 0; i < bytes; ++i)
        SET_DATA_BYTE(line, i, src[i]);
    }
    // A glyph 10 dots wide copies 16 bits; the 6 past its edge are cleared.
    pixSetPadBits(glyph.bitmap.get(), 0);
    return glyph;
  }

  FT_Face face_;
  std::array<std::unique_ptr<Glyph>, 256> ascii_;
  std::unordered_map<char32_t, Glyph> others_;
};

namespace {

// Most recently used instances stand first. Dropping the last one releases only the cache's share:
// a font still using it keeps it open.
std::shared_ptr<FontInstance> GetInstance(const FaceMatch& match, FT_F26Dot6 width26,
                                          FT_F26Dot6 height26) {
  using Key = std::tuple<std::string, int, FT_F26Dot6, FT_F26Dot6>;
  static std::list<std::pair<Key, std::shared_ptr<FontInstance>>> cache;
  const Key key{match.file, match.index, width26, height26};
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first == key) {
      cache.splice(cache.begin(), cache, it);
      return cache.front().second;
    }
  }
  auto instance = std::make_shared<FontInstance>(match, width26, height26);
  cache.emplace_front(key, instance);
  if (cache.size() > kInstanceCacheSize)
    cache.pop_back();
  return instance;
}

int RoundToInt(double value) {
  return static_cast<int>(std::lround(value));
}

}  // namespace

std::shared_ptr<FontImpl> FontImpl::Create(const LogFont& description) {
  LogFont checked = description;
  checked.SetFaceName(description.face_name);
  if (description.escapement != 0 || description.orientation != 0)
    throw AppError(kInvalidProcedureCall,
                   "Invalid procedure call or argument: turned text (escapement " +
                       std::to_string(description.escapement) + ", orientation " +
                       std::to_string(description.orientation) + ") is not supported");

  std::lock_guard lock(EngineMutex());
  const std::string face_utf8 = ToUtf8(description.face_name);
  const FaceMatch match = MatchFace(face_utf8, description.weight, description.italic);
  const FaceInfo info = ReadFaceInfo(match);

  const double cell_units = info.win_ascent + info.win_descent;
  const int64_t height = description.height;
  double ppem_y;
  // A positive height is the whole cell, a negative one the em alone. With 1000 units per em and a
  // cell of 1200, height 36 gives 30 dots per em, height -36 gives 36.
  if (height > 0)
    ppem_y = static_cast<double>(height) * info.units_per_em / cell_units;
  else if (height < 0)
    ppem_y = static_cast<double>(-height);
  else
    ppem_y = kDefaultCellHeight * info.units_per_em / cell_units;
  // Width 0 keeps the face's own proportions. Otherwise only the horizontal size changes: width 20
  // with an average of 600 units in 1000 gives 33.3 dots per em.
  const int64_t width = std::abs(static_cast<int64_t>(description.width));
  const double ppem_x =
      width > 0 ? static_cast<double>(width) * info.units_per_em / info.average_width : ppem_y;
  if (ppem_y > kMaxPpem || ppem_x > kMaxPpem)
    throw AppError(kImageFontFailed, "a font of " + std::to_string(description.height) + " x " +
                                         std::to_string(description.width) +
                                         " dots is too large to draw");

  const auto width26 = std::max<FT_F26Dot6>(64, std::llround(ppem_x * 64));
  const auto height26 = std::max<FT_F26Dot6>(64, std::llround(ppem_y * 64));

  std::shared_ptr<FontImpl> font(new FontImpl);
  font->description_ = std::move(checked);
  font->instance_ = GetInstance(match, width26, height26);

  const double scale_y = ppem_y / info.units_per_em;
  const double scale_x = ppem_x / info.units_per_em;
  TextMetrics& m = font->metrics_;
  m.ascent = RoundToInt(info.win_ascent * scale_y);
  m.height = height > 0 ? static_cast<int>(height) : RoundToInt(cell_units * scale_y);
  // Taken as the remainder, so that ascent and descent add up to the height despite rounding.
  m.descent = m.height - m.ascent;
  m.ave_char_width = RoundToInt(info.average_width * scale_x);
  m.max_char_width = std::max(m.ave_char_width, RoundToInt(info.max_advance * scale_x));
  m.face_name = match.family;

  font->underline_height_ = std::max(1, RoundToInt(info.underline_thickness * scale_y));
  // Positions go up from the baseline, rows down from the cell top: ascent 27 and a scaled
  // position of -3 put the rule at row 30.
  font->underline_top_ = m.ascent - RoundToInt(info.underline_position * scale_y);
  font->strike_height_ = std::max(1, RoundToInt(info.strike_size * scale_y));
  font->strike_top_ = m.ascent - RoundToInt(info.strike_position * scale_y);
  return font;
}

void FontImpl::WarmUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard lock(EngineMutex());
    try {
      // The match is cached for later fonts. Since a failure is caught inside, call_once counts as
      // done and does not run this again.
      MatchFace("", 0, false);
    } catch (const AppError&) {
      // Reported again, with its reason, when a font is made.
    }
  });
}

FontImpl::~FontImpl() {
  std::lock_guard lock(EngineMutex());
  // Released in the body, while the lock is held: this may be the last share, and closing a face
  // changes the FreeType library. Left to member destruction, it would happen after the lock is
  // gone.
  instance_.reset();
}

const Glyph& FontImpl::GetGlyph(char32_t code_point) const {
  // The lock covers the lookup only. The reference outlives it because a stored glyph is not
  // changed again and this font holds its instance.
  std::lock_guard lock(EngineMutex());
  return instance_->GetGlyph(code_point);
}

int FontImpl::Advance(char32_t code_point) const {
  // Measuring draws the glyph on first use, so later drawing finds it ready.
  return GetGlyph(code_point).advance;
}

}  // namespace telquin::imaging
