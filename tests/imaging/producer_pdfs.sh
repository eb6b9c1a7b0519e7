#!/usr/bin/env bash
# Makes the same text-heavy pages (58 lines of 80 characters, letter) as the
# PDF producers offices use make them, with Debian's own tools:
#   enscript.pdf  enscript, then Ghostscript's pdfwrite (Courier embedded)
#   reportlab.pdf reportlab, base-14 fonts (not embedded)
#   cairo.pdf     cairo, DejaVu Sans and Mono embedded as TrueType
#   courier.pdf   PostScript through pdfwrite, Courier not embedded
#   manual.pdf    the first PAGES pages of Valgrind's manual (Apache FOP)
#
#   producer_pdfs.sh DIR PAGES
#
# A file whose tool is missing is not made; for each, one line
# "missing NAME PACKAGE" goes to stdout. Exits non-zero on any other failure.
set -euo pipefail

dir=$1
pages=$2
mkdir -p "$dir"
python=/usr/bin/python3  # Debian's own, where its python3-* modules are

# Text that changes from line to line, so no page is cheaper than real text.
text() {
  awk -v pages="$pages" -v lines=58 'BEGIN {
    for (p = 1; p <= pages; p++) {
      for (l = 1; l <= lines; l++) {
        s = ""
        for (c = 0; c < 80; c++) s = s sprintf("%c", 33 + (p * 31 + l * 7 + c * 13) % 94)
        printf "%s\n", s
      }
      if (p < pages) printf "\f"
    }
  }'
}

have_gs=1
command -v gs >/dev/null || have_gs=0

if ! command -v enscript >/dev/null; then
  echo "missing enscript.pdf enscript"
elif [ $have_gs = 0 ]; then
  echo "missing enscript.pdf ghostscript"
else
  text | enscript -q -B -M Letter -f Courier10 -o - |
    gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$dir/enscript.pdf" -
fi

# Python gets the text on its standard input, pages split at form feeds.
if ! "$python" -c 'import reportlab' 2>/dev/null; then
  echo "missing reportlab.pdf python3-reportlab"
else
  text | "$python" -c '
import sys
from reportlab.lib.pagesizes import letter
from reportlab.pdfgen import canvas
c = canvas.Canvas(sys.argv[1], pagesize=letter)
fonts = ["Helvetica", "Times-Roman", "Courier"]
for page in sys.stdin.read().split("\f"):
    y = 750
    for n, line in enumerate(page.splitlines()):
        c.setFont(fonts[n % 3], 9)
        c.drawString(36, y, line)
        y -= 12.4
    c.showPage()
c.save()
' "$dir/reportlab.pdf"
fi

if ! "$python" -c 'import cairo' 2>/dev/null; then
  echo "missing cairo.pdf python3-cairo"
elif [ ! -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ]; then
  echo "missing cairo.pdf fonts-dejavu-core"
else
  text | "$python" -c '
import sys
import cairo
surface = cairo.PDFSurface(sys.argv[1], 612, 792)
c = cairo.Context(surface)
faces = ["DejaVu Sans", "DejaVu Sans Mono"]
for page in sys.stdin.read().split("\f"):
    y = 50
    for n, line in enumerate(page.splitlines()):
        c.select_font_face(faces[n % 2])
        c.set_font_size(8.5)
        c.move_to(36, y)
        c.show_text(line)
        y += 12.4
    c.show_page()
surface.finish()
' "$dir/cairo.pdf"
fi

if [ $have_gs = 0 ]; then
  echo "missing courier.pdf ghostscript"
else
  # PostScript as a program writes it: Courier by name, shown line by line.
  text | awk 'BEGIN {
      print "%!PS-Adobe-3.0"
      print "/L { moveto show } bind def"
      print "<< /PageSize [612 792] >> setpagedevice"
      y = 750; page = 1
      print "/Courier findfont 10 scalefont setfont"
    }
    {
      if (index($0, "\f") == 1) {
        print "showpage"
        print "/Courier findfont 10 scalefont setfont"
        y = 750; sub(/^\f/, "")
      }
      gsub(/[\\()]/, "\\\\&")
      printf "(%s) 36 %d L\n", $0, y
      y -= 12.4
    }
    END { print "showpage" }' >"$dir/courier.ps"
  gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dEmbedAllFonts=false \
    -sOutputFile="$dir/courier.pdf" "$dir/courier.ps"
  rm -f "$dir/courier.ps"
fi

manual=/usr/share/doc/valgrind/valgrind_manual.pdf.gz
if [ ! -f "$manual" ]; then
  echo "missing manual.pdf valgrind"
elif ! command -v qpdf >/dev/null; then
  echo "missing manual.pdf qpdf"
else
  gzip -dc "$manual" >"$dir/manual-all.pdf"
  # qpdf warns of links into the pages left out (exit status 3).
  qpdf --empty --no-warn --pages "$dir/manual-all.pdf" "1-$pages" -- "$dir/manual.pdf" || [ $? = 3 ]
  rm -f "$dir/manual-all.pdf"
fi
