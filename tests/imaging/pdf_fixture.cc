/*
 * Writes small PDF files as strings. The page makers collect object bodies in a vector, Stream
 * wraps content and deflates it on request, and Assemble joins the bodies and adds the
 * cross-reference table. An object's number is its place in the vector plus one, and references
 * such as "4 0 R" are written before assembly, so inserting or reordering bodies breaks them.
 */
#include "pdf_fixture.h"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>

namespace telquin::test {
namespace {

// %g drops trailing zeros (612, 0.25) and keeps six digits; from a million up it would write an
// exponent, which PDF does not allow.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string Deflate(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), data.size(), 9) != Z_OK)
    throw std::runtime_error("deflate failed");
  out.resize(size);
  return out;
}

std::string Stream(const std::string& data, const std::string& dictionary = "",
                   bool compress = false) {
  // /Length must count the bytes as stored, so the body is deflated before the dictionary is
  // written.
  const std::string body = compress ? Deflate(data) : data;
  return "<< /Length " + std::to_string(body.size()) + dictionary +
         (compress ? " /Filter /FlateDecode" : "") + " >>\nstream\n" + body + "\nendstream";
}

// Objects 1..n in order; object 1 is the catalog.
std::string Assemble(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[24];
    // A table entry must be exactly 20 bytes, which is why a space stands before the line break;
    // readers reach entry n by multiplying.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// more[0] becomes object 4, the page's content, and must be there; the rest are numbered from 5.
std::string OnePage(const std::string& page_extra, const std::vector<std::string>& more) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                      "/Contents 4 0 R" +
                                          page_extra + " >>"};
  objects.insert(objects.end(), more.begin(), more.end());
  return Assemble(objects);
}

}  // namespace

std::string MakePdf(const std::vector<PdfPage>& pages, bool compress) {
  // Object 2 stays empty until the page numbers are known. Each page adds two objects: the first
  // page is 3 with its content in 4, the second 5 and 6.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (const PdfPage& page : pages) {
    const size_t page_number = objects.size() + 1;
    kids += std::to_string(page_number) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Number(page.width) + " " +
                      Number(page.height) + "] /Rotate " + std::to_string(page.rotate) +
                      " /Contents " + std::to_string(page_number + 1) +
                      " 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
                      "/BaseFont /Helvetica >> >> >> >>");
    std::string content = "0 g\n";
    for (const PdfBox& box : page.boxes)
      content += Number(box.x) + " " + Number(box.y) + " " + Number(box.width) + " " +
                 Number(box.height) + " re f\n";
    content += page.content;
    objects.push_back(Stream(content, "", compress));
  }
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return Assemble(objects);
}

std::string MakeStateBomb(long count) {
  std::string content;
  // Two characters a turn: 20 million saves make 40 MB before deflating. No Q follows, so the
  // saved states pile up.
  content.reserve(static_cast<size_t>(count) * 2);
  for (long i = 0; i < count; ++i)
    content += "q ";
  return OnePage("", {Stream(content, "", true)});
}

std::string MakeFormBomb(int depth) {
  std::vector<std::string> more = {Stream("/X Do")};
  std::string tenfold;
  for (int i = 0; i < 10; ++i)
    tenfold += "/X Do ";
  // Level n is object 5 + n and draws object 6 + n ten times; the last level fills the page
  // instead. With depth 3, object 5 runs once, 6 ten times and 7 a hundred times.
  for (int level = 0; level < depth; ++level) {
    const std::string form = " /Type /XObject /Subtype /Form /BBox [0 0 612 792]";
    if (level + 1 < depth)
      more.push_back(Stream(tenfold, form + " /Resources << /XObject << /X " +
                                         std::to_string(6 + level) + " 0 R >> >>"));
    else
      more.push_back(Stream("0 0 612 792 re f", form));
  }
  return OnePage(" /Resources << /XObject << /X 5 0 R >> >>", more);
}

}  // namespace telquin::test
