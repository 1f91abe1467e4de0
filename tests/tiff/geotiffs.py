"""GeoTIFF fixtures for the tests: good files written by GDAL, and files that
lie written byte by byte, so that nothing binary is committed."""

import struct

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()


def copernicus_columns(lat, arcsec=1):
    """Columns of the Copernicus tile whose south-west corner is at `lat`:
    3600 below 50 degrees, fewer toward the poles (a third for GLO-90)."""
    nearest_equator = min(abs(lat), abs(lat + 1))
    for start, columns in ((85, 360), (80, 720), (70, 1200), (60, 1800), (50, 2400)):
        if nearest_equator >= start:
            break
    else:
        columns = 3600
    return columns // 3 if arcsec == 3 else columns


def copernicus_name(lat, lon, arcsec=1):
    return "Copernicus_DSM_COG_%d_%s%02d_00_%s%03d_00_DEM.tif" % (
        10 if arcsec == 1 else 30,
        "N" if lat >= 0 else "S", abs(lat), "E" if lon >= 0 else "W", abs(lon))


def pattern(rows, cols, tile=0, dtype=np.float32):
    """Samples that differ between neighbouring rows and columns and between
    tiles, all within int16's range and exact in float32."""
    r = np.arange(rows, dtype=np.float64)[:, None]
    c = np.arange(cols, dtype=np.float64)[None, :]
    values = (r * 7 + c * 3 + tile * 1009) % 8191 + 1
    if np.issubdtype(dtype, np.floating):
        values = values + 0.25 * (c % 4)
    return values.astype(dtype)


_gdal_types = {
    np.dtype(np.uint8): gdal.GDT_Byte,
    np.dtype(np.int16): gdal.GDT_Int16,
    np.dtype(np.int32): gdal.GDT_Int32,
    np.dtype(np.float32): gdal.GDT_Float32,
    np.dtype(np.float64): gdal.GDT_Float64,
}


def write_geotiff(path, array, west, north, pixel_width, pixel_height, point=False,
                  options=(), driver="GTiff", no_data=None, epsg=4326, rotation=0.0, bands=1):
    """Writes `array` (row 0 north) with the geotransform of its pixel
    corners; `point` marks the file pixel-is-point, as Copernicus files are."""
    rows, cols = array.shape
    mem = gdal.GetDriverByName("MEM").Create("", cols, rows, bands, _gdal_types[array.dtype])
    mem.SetGeoTransform((west, pixel_width, rotation, north, rotation, -pixel_height))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(epsg)
    mem.SetProjection(srs.ExportToWkt())
    if point:
        mem.SetMetadataItem("AREA_OR_POINT", "Point")
    for band in range(1, bands + 1):
        mem.GetRasterBand(band).WriteArray(array)
        if no_data is not None:
            mem.GetRasterBand(band).SetNoDataValue(no_data)
    gdal.Translate(str(path), mem, format=driver, creationOptions=list(options))


def write_copernicus(directory, lat, lon, arcsec=1, tile=0, folder=False, options=None,
                     array=None):
    """A tile as the Copernicus DEM distributes it: a float32 COG, pixel-is-point,
    sample (0, 0) on the cell's north-west corner, no shared east or south edge."""
    cols = copernicus_columns(lat, arcsec)
    rows = 3600 // (3 if arcsec == 3 else 1)
    name = copernicus_name(lat, lon, arcsec)
    if folder:
        directory = directory / name[:-4]
        directory.mkdir(parents=True, exist_ok=True)
    path = directory / name
    if array is None:
        array = pattern(rows, cols, tile)
    write_geotiff(path, array, lon - 0.5 / cols, lat + 1 + 0.5 / rows, 1.0 / cols, 1.0 / rows,
                  point=True, driver="COG",
                  options=options or ["COMPRESS=DEFLATE", "PREDICTOR=YES", "BLOCKSIZE=1024"])
    return path


def write_raw_tiff(path, width, height, tags, data=b"", little=True):
    """A classic TIFF written byte by byte, for files that lie: `tags` maps
    a tag number to (type, values); the pixel data follows the header and the
    directory comes after it. Types: 3 SHORT, 4 LONG, 12 DOUBLE, 2 ASCII."""
    order = "<" if little else ">"
    header_size = 8
    directory_offset = header_size + len(data)
    directory_offset += directory_offset % 2
    entries = sorted({256: (4, [width]), 257: (4, [height]), **tags}.items())
    sizes = {2: 1, 3: 2, 4: 4, 12: 8}
    codes = {3: "H", 4: "I", 12: "d"}
    extra = b""
    extra_offset = directory_offset + 2 + 12 * len(entries) + 4
    packed_entries = b""
    for tag, (kind, values) in entries:
        if kind == 2:
            payload = values.encode() + b"\0"
            count = len(payload)
        else:
            payload = struct.pack(order + codes[kind] * len(values), *values)
            count = len(values)
        if len(payload) <= 4:
            field = payload.ljust(4, b"\0")
        else:
            field = struct.pack(order + "I", extra_offset + len(extra))
            extra += payload + (b"\0" if len(payload) % 2 else b"")
        packed_entries += struct.pack(order + "HHI", tag, kind, count) + field
    with open(path, "wb") as out:
        out.write((b"II" if little else b"MM") + struct.pack(order + "HI", 42, directory_offset))
        out.write(data)
        out.write(b"\0" * (directory_offset - header_size - len(data)))
        out.write(struct.pack(order + "H", len(entries)) + packed_entries + b"\0\0\0\0")
        out.write(extra)


# GeoTIFF keys of WGS 84 latitude and longitude, pixel-is-area.
def geokeys(model=2, raster=1, crs=4326):
    keys = [(1024, 0, 1, model), (1025, 0, 1, raster), (2048, 0, 1, crs)]
    flat = [1, 1, 0, len(keys)]
    for key in keys:
        flat.extend(key)
    return flat


def raw_geotiff_tags(width, height, west=7.0, north=46.0, bits=16, sample_format=2, bands=1,
                     compression=1, offsets=(8,), counts=None, rows_per_strip=None, model=2):
    """The tags of a one-strip WGS 84 DEM over one degree, for write_raw_tiff."""
    counts = counts or [width * height * bits // 8 * bands]
    return {
        258: (3, [bits] * bands), 259: (3, [compression]), 262: (3, [1]),
        273: (4, list(offsets)), 277: (3, [bands]), 278: (4, [rows_per_strip or height]),
        279: (4, list(counts)), 339: (3, [sample_format] * bands),
        33550: (12, [1.0 / width, 1.0 / height, 0.0]),
        33922: (12, [0.0, 0.0, 0.0, west, north, 0.0]),
        34735: (3, geokeys(model=model)),
    }
