# Sourced by the analyze benchmarks: make_thumbnails <build dir> <folder>
# writes the three 512-pixel thumbnails they time: text.png (text drawn over a
# photograph), blank.png (512x384, black) and group.png (a group photograph).
make_thumbnails() {
  local build=$1 work=$2
  vipsthumbnail /usr/share/darknet/data/dog.jpg -s 512 -o "$work/dog.png"
  vips text "$work/t.png" "OPEN 24/7" --dpi 160 --font "DejaVu Sans Bold"
  vips embed "$work/t.png" "$work/tp.png" 250 300 512 384
  vips black "$work/blank.png" 512 384 --bands 3
  vips linear "$work/blank.png" "$work/w.png" 1 255 --uchar
  vips ifthenelse "$work/tp.png" "$work/w.png" "$work/dog.png" "$work/text.png" --blend
  vipsthumbnail "$build/share/vxhelpers/models/samples/faces/sample5.jpg" -s 512 -o "$work/group.png"
}
