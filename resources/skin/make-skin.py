#!/usr/bin/python3
"""Draws the skin of the dialogs and the main frame and writes its ini.

Usage: make-skin.py OUTPUT_FOLDER

Writes KPLSkin.ini, one image per role (BMP, or JPEG for the caption
buttons) and skin-manifest.txt (role, size, format, sha256). Every run
writes the same bytes from the same icon theme and type: no time stamps, no
randomness. The artwork is our own, flat colours and gradients without
text, but for the file types' icons, made from the installed Adwaita
icon theme's pictures.
"""

import hashlib
import math
import os
import sys

from PIL import Image, ImageDraw, ImageFont

CONTENT = (241, 241, 241)
BLACK = (0, 0, 0)
EDGE = (38, 48, 86)
SIDE = (62, 84, 142)

# Section, then its keys in the order the file lists them.
INI = [
    ("LeftFrame_BASE", [("Left", 0), ("Top", 0), ("Right", 14), ("Bottom", 601),
                        ("TileX", 0), ("TileY", 300), ("TileWidth", 0), ("TileHeight", 30)]),
    ("TopFrame_BASE", [("Left", 0), ("Top", 0), ("Right", 851), ("Bottom", 96),
                       ("TileX", 250), ("TileY", 0), ("TileWidth", 30), ("TileHeight", 0)]),
    ("RightFrame_BASE", [("Left", 837), ("Top", 0), ("Right", 851), ("Bottom", 601),
                         ("TileX", 0), ("TileY", 300), ("TileWidth", 0), ("TileHeight", 30)]),
    ("BottomFrame_BASE", [("Left", 0), ("Top", 581), ("Right", 851), ("Bottom", 601),
                          ("TileX", 300), ("TileY", 0), ("TileWidth", 30), ("TileHeight", 0)]),
    ("ViewWindow_BASE", [("Left", 14), ("Top", 96), ("Right", 837), ("Bottom", 581)]),
    ("LeftFrame_DLG", [("Left", 0), ("Top", 0), ("Right", 60), ("Bottom", 229),
                       ("TileX", 0), ("TileY", 70), ("TileWidth", 0), ("TileHeight", 20)]),
    ("TopFrame_DLG", [("Left", 0), ("Top", 0), ("Right", 402), ("Bottom", 40),
                      ("TileX", 130), ("TileY", 0), ("TileWidth", 30), ("TileHeight", 0)]),
    ("RightFrame_DLG", [("Left", 370), ("Top", 0), ("Right", 402), ("Bottom", 229),
                        ("TileX", 0), ("TileY", 70), ("TileWidth", 0), ("TileHeight", 20)]),
    ("BottomFrame_DLG", [("Left", 0), ("Top", 178), ("Right", 402), ("Bottom", 229),
                         ("TileX", 130), ("TileY", 0), ("TileWidth", 30), ("TileHeight", 0)]),
    ("ViewWindow_DLG", [("Left", 5), ("Top", 33), ("Right", 396), ("Bottom", 192)]),
    ("Minimize", [("Left", 777), ("Top", 10), ("Right", 20), ("Bottom", 15), ("X", 0), ("Y", 225)]),
    ("Maximize", [("Left", 797), ("Top", 10), ("Right", 22), ("Bottom", 15), ("X", 20), ("Y", 225)]),
    ("ExitApp", [("Left", 819), ("Top", 10), ("Right", 20), ("Bottom", 15), ("X", 42), ("Y", 225)]),
    ("Help", [("Left", 40), ("Top", 437), ("Right", 59), ("Bottom", 37), ("X", 177), ("Y", 94),
              ("XFloating", 0), ("YFloating", 1)]),
    ("Step1", [("Left", 26), ("Top", 136), ("Right", 76), ("Bottom", 44), ("X", 0), ("Y", 0)]),
    ("Step2", [("Left", 26), ("Top", 187), ("Right", 76), ("Bottom", 44), ("X", 75), ("Y", 0)]),
    ("Step3", [("Left", 26), ("Top", 238), ("Right", 76), ("Bottom", 44), ("X", 150), ("Y", 0)]),
    ("Logo", [("Left", 25), ("Top", 523), ("Right", 90), ("Bottom", 53), ("X", 0), ("Y", 248)]),
    ("Start", [("Left", 26), ("Top", 289), ("Right", 76), ("Bottom", 44), ("X", 226), ("Y", 0)]),
    ("Reports", [("Left", 14), ("Top", 350), ("Right", 47), ("Bottom", 44), ("X", 0), ("Y", 400)]),
    ("Options", [("Left", 62), ("Top", 350), ("Right", 47), ("Bottom", 44), ("X", 50), ("Y", 400)]),
    ("RestoreDown", [("Left", 797), ("Top", 10), ("Right", 22), ("Bottom", 15), ("X", 84), ("Y", 225)]),
    ("Minimize_DLG", [("Left", 359), ("Top", 10), ("Right", 16), ("Bottom", 16), ("X", 0), ("Y", 0)]),
    ("ExitApp_DLG", [("Left", 375), ("Top", 10), ("Right", 16), ("Bottom", 16), ("X", 32), ("Y", 0)]),
    ("Menu", [("X", 14), ("Y", 35), ("BackColor", "239,239,239"), ("LUColor", "255,255,255"),
              ("RDColor", "65,62,131"), ("TextColor", "65,62,131")]),
    ("ToolBar", [("X", 14), ("Y", 60), ("GetWidth", 1)]),
    ("TitleName", [("Left", 0), ("Top", 0), ("Right", 210), ("Bottom", 35), ("X", 0), ("Y", 346)]),
]


def section(name):
    return dict(next(keys for s, keys in INI if s == name))


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def frame(width, height, suffix, caption_rows):
    """A frame image: a caption gradient over the top band, blue sides, a
    light bottom band, the content area flat grey. Every colour depends on
    the row alone in the top and bottom bands and on the column alone at the
    sides, so each tile strip repeats without a seam."""
    view = section("ViewWindow_" + suffix)
    vl, vt, vr, vb = view["Left"], view["Top"], view["Right"], view["Bottom"]
    image = Image.new("RGB", (width, height), CONTENT)
    px = image.load()
    for y in range(height):
        for x in range(width):
            if vl <= x < vr and vt <= y < vb:
                continue
            if y < vt:  # caption band
                if y < caption_rows:
                    colour = mix((206, 218, 242), (150, 172, 222), y / max(1, caption_rows - 1))
                    if y == 1:
                        colour = (232, 238, 250)
                else:
                    colour = (176, 190, 222)
            elif y >= vb:  # bottom band
                colour = mix((228, 232, 240), (200, 208, 224), (y - vb) / max(1, height - vb - 1))
            else:
                colour = SIDE if x < vl else mix(SIDE, (44, 62, 118), (x - vr) / max(1, width - vr - 1))
            if x == 0 or y == 0 or x == width - 1 or y == height - 1:
                colour = EDGE
            px[x, y] = colour
    return image


def corner_mask(width, height, radius, corner):
    """True for the pixels inside the window: outside a quarter circle of
    `radius` at the given corner ("lt", "rt", "lb", "rb") is outside."""
    inside = []
    for y in range(height):
        row = []
        for x in range(width):
            # Distance from the circle's centre, measured from the corner.
            dx = (x + 0.5) if corner[0] == "l" else (width - x - 0.5)
            dy = (y + 0.5) if corner[1] == "t" else (height - y - 0.5)
            ox, oy = radius - dx, radius - dy
            row.append(not (ox > 0 and oy > 0 and ox * ox + oy * oy > radius * radius))
        inside.append(row)
    return inside


def corner(base, box, radius, name):
    left, top, width, height = box
    image = Image.new("RGB", (width, height), BLACK)
    mask = corner_mask(width, height, radius, name)
    for y in range(height):
        for x in range(width):
            if mask[y][x]:
                image.putpixel((x, y), base.getpixel((left + x, top + y)))
    return image, mask


def buttons():
    """48 x 84: minimise at X 0, exit at X 32, four 16-pixel state images
    each (normal, disabled, hover, current); the rows below and the middle
    column hold the compiled-in buttons' rectangles (up to 28 x 84) with the
    same four looks in 21-pixel bands."""
    image = Image.new("RGB", (48, 84), (60, 80, 140))
    draw = ImageDraw.Draw(image)
    looks = [(70, 96, 164), (150, 152, 162), (206, 84, 60), (36, 46, 84)]
    hover_min = (96, 136, 214)
    for band in range(4):  # the compiled-in 28 x 21 and 19 x 19 images
        draw.rectangle([0, band * 21, 47, band * 21 + 20], fill=looks[band] if band != 2 else hover_min)
    for state in range(4):
        y = state * 16
        draw.rectangle([0, y, 15, y + 15], fill=looks[state] if state != 2 else hover_min)
        draw.rectangle([32, y, 47, y + 15], fill=looks[state])
        glyph = (255, 255, 255) if state != 1 else (208, 208, 214)
        draw.rectangle([4, y + 10, 11, y + 11], fill=glyph)  # minimise bar
        draw.line([36, y + 4, 43, y + 11], fill=glyph, width=2)  # exit cross
        draw.line([36, y + 11, 43, y + 4], fill=glyph, width=2)
        draw.rectangle([0, y, 15, y + 15], outline=EDGE)
        draw.rectangle([32, y, 47, y + 15], outline=EDGE)
    return image


TOOL_COMMANDS = ["Jobs", "Backup", "Restore", "Compare", "Migration", "Utilities", "NewTask", "Help"]
# The buttons' labels, as the program's string table gives them (its
# tooltips 1500 to 1507): each cell has room for a 16-pixel picture and its
# label beside it in the desktop's default type (DejaVu Sans at 10 points),
# as the program draws them from the icon theme and the string table.
TOOL_LABELS = ["Job manager", "Backup", "Restore", "Compare", "Migration", "Utilities", "New task", "Help"]
LABEL_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
TOOL_HEIGHT = 30


def tool_widths():
    """Each cell's width: the label's, measured a little large (14 pixels
    for the 13.3 of 10 points), with the picture, its gap, the margins and
    some air."""
    if not os.path.isfile(LABEL_FONT):
        raise SystemExit("make-skin.py: no %s (install fonts-dejavu-core)" % LABEL_FONT)
    font = ImageFont.truetype(LABEL_FONT, 14)
    return [int(math.ceil(font.getlength(label))) + 16 + 4 + 2 * 3 + 8 for label in TOOL_LABELS]


def tool_lefts():
    lefts, x = [], 0
    for width in tool_widths():
        lefts.append(x)
        x += width
    return lefts


def toolbar(look):
    """The page toolbar in one look: eight cells side by side, each a face
    without picture or text (the program draws the icon theme's picture
    and the button's label on it); the looks differ in the face: flat
    (normal), light with a light rim (hover), dark with a dark rim, pressed
    in (down), pale (disabled)."""
    fills = {"NORMAL": (236, 240, 248), "HOOVER": (210, 224, 250), "DOWN": (150, 172, 222), "DISABLED": (226, 226, 228)}
    widths = tool_widths()
    image = Image.new("RGB", (sum(widths), TOOL_HEIGHT), fills[look])
    draw = ImageDraw.Draw(image)
    for x, width in zip(tool_lefts(), widths):
        draw.rectangle([x, 0, x + width - 1, TOOL_HEIGHT - 1], outline=EDGE)
        if look == "HOOVER":
            draw.line([x + 1, 1, x + width - 2, 1], fill=(255, 255, 255))
        elif look == "DOWN":
            draw.line([x + 1, 1, x + width - 2, 1], fill=(98, 118, 176))
            draw.line([x + 1, 1, x + 1, TOOL_HEIGHT - 2], fill=(98, 118, 176))
    return image


def toolbar_ini():
    lines = ["%s, %d, 0, %d, %d, %d" % (name, left, width, TOOL_HEIGHT, 1500 + i)
             for i, (name, left, width) in enumerate(zip(TOOL_COMMANDS, tool_lefts(), tool_widths()))]
    return "\r\n".join(lines) + "\r\n"


# The main frame's buttons in the strip "BASEBUTTON": name, image X and Y,
# width, height (as the ini and the built-in defaults give them), glyph.
# Four state images each, stacked (normal, disabled, hover, current); the
# step buttons carry no text and no picture: the program draws their
# captions and the icon theme's picture of each caption above it.
BASE_BUTTONS = [
    ("Logo", 0, 248, 90, 53, "logo"),
    ("Step1", 0, 0, 76, 44, None),
    ("Step2", 75, 0, 76, 44, None),
    ("Step3", 150, 0, 76, 44, None),
    ("Start", 226, 0, 76, 44, None),
    ("Reports", 0, 400, 47, 44, None),
    ("Options", 50, 400, 47, 44, None),
    ("Minimize", 0, 225, 20, 15, "min"),
    ("Maximize", 20, 225, 22, 15, "max"),
    ("ExitApp", 42, 225, 20, 15, "exit"),
    ("RestoreDown", 84, 225, 22, 15, "restore"),
]


def base_buttons():
    """The main frame's caption and step buttons, drawn in the order of
    BASE_BUTTONS (Logo, never shown, first: Minimize's images cross it), and
    the title patch at (0, 346): the caption band's rows from y = -5."""
    image = Image.new("RGB", (360, 580), (70, 96, 164))
    draw = ImageDraw.Draw(image)
    looks = [(70, 96, 164), (150, 152, 162), (96, 136, 214), (36, 46, 84)]
    caption_looks = [(150, 172, 222), (190, 194, 206), (206, 84, 60), (36, 46, 84)]
    for name, x, y, w, h, glyph in BASE_BUTTONS:
        if glyph == "logo":
            draw.rectangle([x, y, x + w - 1, y + h - 1], fill=SIDE)
            draw.ellipse([x + 8, y + 8, x + 44, y + 44], outline=(255, 255, 255), width=3)
            continue
        for state in range(4):
            top = y + state * h
            box = [x, top, x + w - 1, top + h - 1]
            if glyph is None:
                draw.rounded_rectangle(box, radius=5, fill=looks[state], outline=EDGE)
                draw.line([x + 3, top + 2, x + w - 4, top + 2], fill=mix(looks[state], (255, 255, 255), 0.4))
                continue
            draw.rectangle(box, fill=caption_looks[state], outline=EDGE)
            ink = (255, 255, 255) if state != 1 else (226, 226, 232)
            cx, cy = x + w // 2, top + h // 2
            if glyph == "min":
                draw.rectangle([cx - 4, cy + 3, cx + 3, cy + 4], fill=ink)
            elif glyph == "max":
                draw.rectangle([cx - 5, cy - 4, cx + 4, cy + 4], outline=ink)
                draw.line([cx - 5, cy - 3, cx + 4, cy - 3], fill=ink)
            elif glyph == "restore":
                draw.rectangle([cx - 2, cy - 5, cx + 5, cy + 1], outline=ink)
                draw.rectangle([cx - 5, cy - 2, cx + 2, cy + 4], fill=caption_looks[state], outline=ink)
            else:
                draw.line([cx - 4, cy - 4, cx + 4, cy + 4], fill=ink, width=2)
                draw.line([cx - 4, cy + 4, cx + 4, cy - 4], fill=ink, width=2)
    base = frame(851, 601, "BASE", 35)
    for row in range(35):
        for col in range(350):
            image.putpixel((col, 346 + row), base.getpixel((col, max(0, row - 5))))
    return image


def xp_button(look):
    """The pages' push button, bitmaps 9011 (normal), 9012 (pressed), 9013
    (hovered) and 9014 (focused): a rounded face 9 pixels in from each side
    so that nine slices stretch it to any size."""
    tops = {9011: (252, 252, 252), 9012: (206, 214, 232), 9013: (255, 248, 228), 9014: (246, 249, 255)}
    bottoms = {9011: (218, 222, 232), 9012: (236, 240, 248), 9013: (240, 214, 150), 9014: (204, 216, 242)}
    rims = {9011: EDGE, 9012: EDGE, 9013: (196, 138, 40), 9014: (60, 98, 196)}
    width, height = 40, 24
    image = Image.new("RGB", (width, height), CONTENT)
    face = Image.new("RGB", (width, height), CONTENT)
    for y in range(height):
        colour = mix(tops[look], bottoms[look], y / (height - 1))
        for x in range(width):
            face.putpixel((x, y), colour)
    mask = Image.new("L", (width, height), 0)
    ImageDraw.Draw(mask).rounded_rectangle([0, 0, width - 1, height - 1], radius=4, fill=255)
    image.paste(face, (0, 0), mask)
    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle([0, 0, width - 1, height - 1], radius=4, outline=rims[look])
    if look in (9013, 9014):
        draw.rounded_rectangle([1, 1, width - 2, height - 2], radius=3, outline=mix(rims[look], (255, 255, 255), 0.5))
    return image


def small_button_face(pressed):
    """The small rounded face the browse and eject buttons share, its
    drawing context, and how far a pressed face moves its sign."""
    width, height = 24, 20
    image = Image.new("RGB", (width, height), CONTENT)
    draw = ImageDraw.Draw(image)
    top, bottom = ((206, 214, 232), (236, 240, 248)) if pressed else ((252, 252, 252), (218, 222, 232))
    for y in range(1, height - 1):
        draw.line([1, y, width - 2, y], fill=mix(top, bottom, y / (height - 1)))
    draw.rounded_rectangle([0, 0, width - 1, height - 1], radius=3, outline=EDGE)
    return image, draw, 1 if pressed else 0


def browse_button(pressed):
    """The browse buttons' bitmaps 371 (normal and focused) and 373
    (pressed): a small rounded face with three dots."""
    image, draw, shift = small_button_face(pressed)
    for x in (7, 11, 15):
        draw.rectangle([x + shift, 12 + shift, x + 1 + shift, 13 + shift], fill=(40, 48, 72))
    return image


def eject_button(pressed):
    """The eject buttons' bitmaps 364 (normal) and 365 (pressed and
    focused): the browse button's face with the eject sign, a triangle
    over a bar."""
    image, draw, shift = small_button_face(pressed)
    sign = (40, 48, 72)
    draw.polygon([(7 + shift, 11 + shift), (16 + shift, 11 + shift), (11.5 + shift, 5 + shift)], fill=sign)
    draw.rectangle([7 + shift, 13 + shift, 16 + shift, 14 + shift], fill=sign)
    return image


def app_icon():
    """Icon 5: a blue disc with a white arrow into a tray, on magenta."""
    image = Image.new("RGB", (48, 48), (255, 0, 255))
    draw = ImageDraw.Draw(image)
    draw.ellipse([2, 2, 45, 45], fill=(62, 84, 142), outline=EDGE)
    draw.rectangle([21, 10, 26, 26], fill=(255, 255, 255))
    draw.polygon([(14, 24), (33, 24), (23, 34)], fill=(255, 255, 255))
    draw.rectangle([12, 36, 35, 38], fill=(255, 255, 255))
    return image


def left_variant(base, colour):
    """JOBSKIN and UTILSKIN: the main frame image with the left band in a
    colour of its own (the page types 14 and 16 draw their left part from
    them); same size as BASESKIN."""
    image = base.copy()
    view = section("ViewWindow_BASE")
    draw = ImageDraw.Draw(image)
    draw.rectangle([1, view["Top"], view["Left"] - 1, view["Bottom"] - 1], fill=colour)
    return image


def tool_image(index):
    """A 48 x 48 tool image on magenta (the mask colour): a rounded tile
    with a pattern of its own per index."""
    image = Image.new("RGB", (48, 48), (255, 0, 255))
    draw = ImageDraw.Draw(image)
    hue = [(62, 84, 142), (70, 130, 90), (150, 90, 60), (110, 70, 140), (60, 120, 150)][index % 5]
    draw.rounded_rectangle([4, 4, 43, 43], radius=8, fill=hue, outline=EDGE)
    for bar in range(index % 4 + 1):
        draw.rectangle([12, 12 + bar * 7, 35 - (index % 3) * 4, 15 + bar * 7], fill=(255, 255, 255))
    return image


def small_images():
    """Bitmap 5903: a strip of 16-pixel images on white (the mask colour);
    images 2, 3 and 4 are the unchecked, checked and partly checked boxes."""
    image = Image.new("RGB", (16 * 6, 16), (255, 255, 255))
    draw = ImageDraw.Draw(image)
    for i in range(6):
        x = i * 16
        if i in (2, 3, 4):
            draw.rectangle([x + 2, 2, x + 13, 13], fill=(252, 252, 252), outline=(52, 66, 120))
            if i == 3:
                draw.line([x + 4, 8, x + 7, 11], fill=(52, 66, 120), width=2)
                draw.line([x + 7, 11, x + 12, 4], fill=(52, 66, 120), width=2)
            if i == 4:
                draw.rectangle([x + 5, 5, x + 10, 10], fill=(52, 66, 120))
        elif i != 0:
            draw.ellipse([x + 3, 3, x + 12, 12], fill=(62, 84, 142))
    return image


def shell_icons():
    """The selection tree's and list's small icons, a strip of 16-pixel
    images on white (the mask colour): Desktop, My Computer, My Network
    Places, server, drive, folder, open folder, file, share."""
    image = Image.new("RGB", (16 * 9, 16), (255, 255, 255))
    draw = ImageDraw.Draw(image)
    blue, fold, paper = (62, 84, 142), (222, 178, 76), (250, 250, 252)
    for i in range(9):
        x = i * 16
        if i == 0:  # desktop: a screen
            draw.rectangle([x + 1, 2, x + 14, 11], fill=blue, outline=EDGE)
            draw.rectangle([x + 5, 12, x + 10, 13], fill=EDGE)
        elif i == 1:  # computer: screen and base
            draw.rectangle([x + 2, 2, x + 13, 10], fill=(150, 190, 230), outline=EDGE)
            draw.rectangle([x + 1, 12, x + 14, 14], fill=(200, 200, 210), outline=EDGE)
        elif i == 2:  # network: a globe
            draw.ellipse([x + 2, 2, x + 13, 13], fill=(90, 150, 200), outline=EDGE)
            draw.line([x + 2, 8, x + 13, 8], fill=EDGE)
            draw.line([x + 8, 2, x + 8, 13], fill=EDGE)
        elif i == 3:  # server: a tower
            draw.rectangle([x + 4, 1, x + 11, 14], fill=(200, 200, 210), outline=EDGE)
            for y in (4, 7, 10):
                draw.line([x + 6, y, x + 9, y], fill=EDGE)
        elif i == 4:  # drive: a slab with a lamp
            draw.rectangle([x + 1, 5, x + 14, 11], fill=(200, 200, 210), outline=EDGE)
            draw.rectangle([x + 11, 8, x + 12, 9], fill=(60, 170, 80))
        elif i in (5, 8):  # folder; a share is a folder with a hand
            draw.rectangle([x + 1, 3, x + 6, 5], fill=fold, outline=EDGE)
            draw.rectangle([x + 1, 5, x + 14, 13], fill=fold, outline=EDGE)
            if i == 8:
                draw.rectangle([x + 2, 11, x + 7, 14], fill=blue)
        elif i == 6:  # open folder
            draw.rectangle([x + 1, 3, x + 6, 5], fill=fold, outline=EDGE)
            draw.polygon([(x + 1, 13), (x + 3, 7), (x + 15, 7), (x + 13, 13)], fill=(240, 205, 110), outline=EDGE)
        else:  # file: a page with lines
            draw.polygon([(x + 3, 1), (x + 10, 1), (x + 13, 4), (x + 13, 14), (x + 3, 14)], fill=paper, outline=EDGE)
            for y in (5, 8, 11):
                draw.line([x + 5, y, x + 11, y], fill=(150, 160, 190))
    return image


def hand_cursor():
    """Cursor 5897, the hand over a check box: 32 x 32 on a transparent
    ground, the fingertip (the hot spot) at (6, 1)."""
    image = Image.new("RGBA", (32, 32), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    black, white = (0, 0, 0, 255), (255, 255, 255, 255)
    draw.rounded_rectangle([4, 0, 9, 14], radius=2, fill=white, outline=black)       # the finger
    draw.rounded_rectangle([4, 9, 21, 24], radius=4, fill=white, outline=black)      # the palm
    for x in (10, 14, 18):
        draw.line([x, 10, x, 15], fill=black)
    draw.rectangle([5, 10, 8, 14], fill=white)
    return image


# The desktop's icon theme, as Debian's adwaita-icon-theme installs it: the
# file types' icons are made from its full-colour pictures.
THEME = "/usr/share/icons/Adwaita"


def theme_picture(name, size):
    """The theme's `size`-pixel picture `name` (RGBA); the first of its
    context folders in name order that holds it, so that the same theme
    gives the same picture."""
    folder = os.path.join(THEME, "%dx%d" % (size, size))
    for context in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        path = os.path.join(folder, context, name + ".png")
        if os.path.isfile(path):
            with Image.open(path) as picture:
                return picture.convert("RGBA")
    raise SystemExit("make-skin.py: the icon theme %s has no %d-pixel %s (install adwaita-icon-theme)"
                     % (THEME, size, name))


# Each file type: the theme's picture of what the file holds and, for the
# files that describe others, a smaller one of the listing at the corner.
FILE_TYPES = [("job", "x-office-calendar", "document-save"),
              ("qbf", "package-x-generic", None),
              ("qbs", "package-x-generic", "x-office-spreadsheet"),
              ("qpf", "drive-harddisk", None),
              ("qps", "drive-harddisk", "x-office-spreadsheet")]


def file_icon(base, badge):
    """A 48 x 48 file type icon on a transparent ground."""
    image = theme_picture(base, 48)
    if badge:
        image.alpha_composite(theme_picture(badge, 24), (24, 24))
    return image


MAGENTA = (255, 0, 255)


def greyed(image):
    """The disabled look of a picture on magenta: each colour turned to a
    pale grey of its brightness; the mask colour stays."""
    out = image.copy()
    px = out.load()
    for y in range(out.size[1]):
        for x in range(out.size[0]):
            p = px[x, y]
            if p == MAGENTA:
                continue
            grey = (p[0] * 30 + p[1] * 59 + p[2] * 11) // 100
            px[x, y] = (grey // 2 + 112,) * 3
    return out


def kind_picture(kind):
    """One 36 x 36 job kind picture on magenta: a rounded tile in the
    kind's colour with a sign of its own (a page, a loop, a disk, two
    screens with an arrow)."""
    image = Image.new("RGB", (36, 36), MAGENTA)
    draw = ImageDraw.Draw(image)
    hue = {"file": (62, 84, 142), "continuous": (60, 130, 80), "image": (150, 96, 52),
           "migration": (112, 72, 140)}[kind]
    white = (255, 255, 255)
    draw.rounded_rectangle([1, 1, 34, 34], radius=6, fill=hue, outline=EDGE)
    if kind == "file":
        draw.polygon([(10, 6), (22, 6), (27, 11), (27, 30), (10, 30)], fill=white, outline=EDGE)
        for y in (14, 19, 24):
            draw.line([13, y, 24, y], fill=hue, width=2)
    elif kind == "continuous":
        draw.arc([8, 8, 27, 27], start=40, end=340, fill=white, width=4)
        draw.polygon([(24, 4), (31, 14), (20, 15)], fill=white)
    elif kind == "image":
        draw.ellipse([7, 7, 28, 28], fill=(226, 226, 234), outline=EDGE)
        draw.ellipse([15, 15, 20, 20], fill=hue, outline=EDGE)
        draw.rectangle([7, 27, 28, 30], fill=(226, 226, 234), outline=EDGE)
    else:
        draw.rectangle([5, 8, 15, 16], fill=white, outline=EDGE)
        draw.rectangle([20, 19, 30, 27], fill=white, outline=EDGE)
        draw.line([12, 24, 20, 13], fill=white, width=3)
        draw.polygon([(17, 10), (24, 9), (22, 16)], fill=white)
    return image


def kind_list(kind):
    """Bitmaps 949 (file jobs), 927 (continuous), 950 (image) and 951
    (migration): a strip of two 36-pixel images on magenta (the mask
    colour), image 0 for an enabled job and image 1 for a disabled one."""
    picture = kind_picture(kind)
    image = Image.new("RGB", (72, 36), MAGENTA)
    image.paste(picture, (0, 0))
    image.paste(greyed(picture), (36, 0))
    return image


def job_banner():
    """Bitmap 1485, the banner of the job list's first column: a light
    rounded band with a rim, under the centred text the list writes on
    it, on magenta."""
    width, height = 104, 48
    image = Image.new("RGB", (width, height), MAGENTA)
    face = Image.new("RGB", (width, height), MAGENTA)
    for y in range(height):
        colour = mix((246, 249, 255), (196, 210, 238), y / (height - 1))
        for x in range(width):
            face.putpixel((x, y), colour)
    mask = Image.new("L", (width, height), 0)
    ImageDraw.Draw(mask).rounded_rectangle([0, 0, width - 1, height - 1], radius=8, fill=255)
    image.paste(face, (0, 0), mask)
    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle([0, 0, width - 1, height - 1], radius=8, outline=(120, 140, 196))
    draw.line([8, 1, width - 9, 1], fill=(255, 255, 255))
    # A down arrow at the right: the banner opens a menu.
    draw.polygon([(width - 16, 20), (width - 8, 20), (width - 12, 26)], fill=EDGE)
    return image


def job_tree_icons():
    """The job tree's icons 906, 907, 911, 908, 909 and 910 as a strip of
    six 16-pixel images on magenta (the mask colour): the file backup,
    continuous, image and migration categories, then a job enabled and a
    job disabled."""
    image = Image.new("RGB", (16 * 6, 16), MAGENTA)
    for i, kind in enumerate(["file", "continuous", "image", "migration"]):
        image.paste(kind_picture(kind).resize((16, 16), Image.NEAREST), (i * 16, 0))
    draw = ImageDraw.Draw(image)
    for i, colour in ((4, (60, 150, 80)), (5, (190, 60, 50))):
        x = i * 16
        draw.polygon([(x + 3, 1), (x + 10, 1), (x + 13, 4), (x + 13, 14), (x + 3, 14)], fill=(250, 250, 252),
                     outline=EDGE)
        draw.line([x + 5, 5, x + 10, 5], fill=(150, 160, 190))
        if i == 4:  # a tick: the job runs on its schedule
            draw.line([x + 5, 10, x + 7, 12], fill=colour, width=2)
            draw.line([x + 7, 12, x + 12, 7], fill=colour, width=2)
        else:  # a bar across: the job is off
            draw.ellipse([x + 5, 6, x + 14, 15], fill=(255, 255, 255), outline=colour)
            draw.line([x + 7, 13, x + 12, 8], fill=colour, width=2)
    return image


def kind_radio(kind, chosen):
    """The backup kind strip's picture radio buttons, 182 x 32: a rounded
    tile with the kind's picture at the left and room for the caption the
    button writes; the chosen look is the kind's colour, the normal look a
    pale one. Bitmaps 505 to 507 (normal: file, image, continuous) and 509
    to 511 (chosen). Outside the tile is white, the mask's colour."""
    width, height = 182, 32
    hue = {"file": (62, 84, 142), "continuous": (60, 130, 80), "image": (150, 96, 52)}[kind]
    top, bottom = (mix((255, 255, 255), hue, 0.25), mix((255, 255, 255), hue, 0.55)) if chosen else \
        ((250, 250, 252), (222, 226, 236))
    image = Image.new("RGB", (width, height), (255, 255, 255))
    face = Image.new("RGB", (width, height))
    for y in range(height):
        colour = mix(top, bottom, y / (height - 1))
        for x in range(width):
            face.putpixel((x, y), colour)
    inside = Image.new("L", (width, height), 0)
    ImageDraw.Draw(inside).rounded_rectangle([0, 0, width - 1, height - 1], radius=9, fill=255)
    image.paste(face, (0, 0), inside)
    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle([0, 0, width - 1, height - 1], radius=9, outline=hue if chosen else (150, 160, 186),
                           width=2 if chosen else 1)
    picture = kind_picture(kind)
    mask = Image.new("L", picture.size, 0)
    mask.putdata([0 if p == MAGENTA else 255 for p in picture.getdata()])
    picture = picture.resize((26, 26), Image.LANCZOS)
    mask = mask.resize((26, 26), Image.LANCZOS).point(lambda v: 255 if v >= 128 else 0)
    image.paste(picture, (4, 3), mask)
    return image


def kind_radio_mask():
    """Bitmaps 508, 512 and 514, the kind radios' outline: black inside the
    rounded tile, white outside."""
    width, height = 182, 32
    image = Image.new("RGB", (width, height), (255, 255, 255))
    ImageDraw.Draw(image).rounded_rectangle([0, 0, width - 1, height - 1], radius=9, fill=(0, 0, 0))
    return image


def ini_text():
    lines = []
    for name, keys in INI:
        lines.append("[%s]" % name)
        lines.extend("%s=%s" % (k, v) for k, v in keys)
        lines.append("")
    return "\r\n".join(lines)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make-skin.py OUTPUT_FOLDER\n")
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    dialog = frame(402, 229, "DLG", 32)
    corners = {}
    for name, role, box, radius in [("lt", "DLEFTTOP", (0, 0, 9, 10), 8), ("rt", "DRIGHTTOP", (393, 0, 9, 10), 8),
                                    ("lb", "DLEFTBOTTOM", (0, 223, 6, 6), 5),
                                    ("rb", "DRIGHTBOTTOM", (396, 223, 6, 6), 5)]:
        corners[role], _ = corner(dialog, box, radius, name)
    # The frame image keeps its colours in the corners: the window's shape,
    # cut from the corner images, is what shows the desktop there.
    main_frame = frame(851, 601, "BASE", 34)

    files = [("DLG_BASEFRAME", dialog, "BMP", "bmp"), ("DLG_BUTTON", buttons(), "JPEG", "jpg")]
    files += [(role, corners[role], "BMP", "bmp") for role in ("DLEFTTOP", "DRIGHTTOP", "DLEFTBOTTOM", "DRIGHTBOTTOM")]
    files.append(("BASESKIN", main_frame, "BMP", "bmp"))

    files.append(("JOBSKIN", left_variant(main_frame, (70, 110, 96)), "BMP", "bmp"))
    files.append(("UTILSKIN", left_variant(main_frame, (112, 84, 128)), "BMP", "bmp"))
    # The main frame's corners (also bitmaps 1431 to 1434): near-black is
    # outside the window.
    for name, role, box, radius in [("lt", "LEFTTOP", (0, 0, 9, 10), 8), ("rt", "RIGHTTOP", (842, 0, 9, 11), 8),
                                    ("lb", "LEFTBOTTOM", (0, 595, 6, 6), 5),
                                    ("rb", "RIGHTBOTTOM", (845, 595, 6, 6), 5)]:
        files.append((role, corner(main_frame, box, radius, name)[0], "BMP", "bmp"))
    # The tool images of bitmaps 1420 to 1427, 5806, 5898, 5807, 5901, 5902,
    # 1441 and 1440, in the tool list's order.
    for index, number in enumerate([1420, 1421, 1422, 1423, 1424, 1425, 1426, 1427, 5806, 5898, 5807, 5901, 5902,
                                    1441, 1440]):
        files.append(("TOOL%d" % number, tool_image(index), "BMP", "bmp"))
    files.append(("SMALL5903", small_images(), "BMP", "bmp"))
    files.append(("SHELLICONS", shell_icons(), "BMP", "bmp"))
    # The job manager's pictures: the kind lists, the list's banner and the
    # tree's icons.
    for kind, number in (("file", 949), ("continuous", 927), ("image", 950), ("migration", 951)):
        files.append(("JOBKIND%d" % number, kind_list(kind), "BMP", "bmp"))
    files.append(("BANNER1485", job_banner(), "BMP", "bmp"))
    files.append(("JOBTREE", job_tree_icons(), "BMP", "bmp"))
    files.append(("CURSOR5897", hand_cursor(), "PNG", "png"))
    # The backup kind strip's picture radio buttons and their outlines.
    for kind, normal, chosen, mask in (("file", 505, 509, 508), ("image", 506, 510, 514),
                                       ("continuous", 507, 511, 512)):
        files.append(("RADIO%d" % normal, kind_radio(kind, False), "BMP", "bmp"))
        files.append(("RADIO%d" % chosen, kind_radio(kind, True), "BMP", "bmp"))
        files.append(("RADIO%d" % mask, kind_radio_mask(), "BMP", "bmp"))
    # The restore page's set kind strip: file sets, the hidden third kind
    # and image sets, one outline for all three.
    for kind, normal, chosen in (("file", 1450, 1451), ("file", 1452, 1453), ("image", 1479, 1480)):
        files.append(("RADIO%d" % normal, kind_radio(kind, False), "BMP", "bmp"))
        files.append(("RADIO%d" % chosen, kind_radio(kind, True), "BMP", "bmp"))
    files.append(("RADIO1477", kind_radio_mask(), "BMP", "bmp"))
    for look in ("NORMAL", "HOOVER", "DOWN", "DISABLED"):
        files.append(("TOOLBAR" + look, toolbar(look), "BMP", "bmp"))
    files.append(("BASEBUTTON", base_buttons(), "BMP", "bmp"))
    files.append(("ICON5", app_icon(), "BMP", "bmp"))
    files.append(("BROWSE371", browse_button(False), "BMP", "bmp"))
    files.append(("BROWSE373", browse_button(True), "BMP", "bmp"))
    files.append(("EJECT364", eject_button(False), "BMP", "bmp"))
    files.append(("EJECT365", eject_button(True), "BMP", "bmp"))
    for look in (9011, 9012, 9013, 9014):
        files.append(("XPBUTTON%d" % look, xp_button(look), "BMP", "bmp"))
    # The desktop's icons: the program's and one per file type.
    icon = app_icon().convert("RGBA")
    icon.putdata([(0, 0, 0, 0) if p[:3] == (255, 0, 255) else p for p in icon.getdata()])
    files.append(("vaultdesk", icon, "PNG", "png"))
    for kind, base, badge in FILE_TYPES:
        files.append(("application-x-keepline-" + kind, file_icon(base, badge), "PNG", "png"))

    manifest = []
    for role, image, kind, extension in files:
        path = os.path.join(out, role + "." + extension)
        if kind == "JPEG":
            image.save(path, "JPEG", quality=95, subsampling=0, optimize=False)
        elif kind == "PNG":
            image.save(path, "PNG", optimize=False)
        else:
            image.save(path, "BMP")
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        manifest.append("%s %dx%d %s %s" % (role, image.size[0], image.size[1], kind, digest))

    with open(os.path.join(out, "KPLSkin.ini"), "w", newline="") as f:
        f.write(ini_text())
    with open(os.path.join(out, "KPLSkin.ini"), "rb") as f:
        manifest.append("KPLSkin.ini - INI %s" % hashlib.sha256(f.read()).hexdigest())
    with open(os.path.join(out, "TOOLBARINI.txt"), "w", newline="") as f:
        f.write(toolbar_ini())
    with open(os.path.join(out, "TOOLBARINI.txt"), "rb") as f:
        manifest.append("TOOLBARINI - INI %s" % hashlib.sha256(f.read()).hexdigest())
    # Shipped overlaps, drawn in a fixed order: Step1 and Step2 share a
    # column, and Logo (never drawn) crosses Minimize. Start's default
    # images would cross Step3's; our ini gives Start, Reports and Options
    # places of their own in the strip.
    manifest.append("paint-order frame Logo Step1 Step2 Step3 Start Reports Options Minimize Maximize ExitApp RestoreDown")
    with open(os.path.join(out, "skin-manifest.txt"), "w", newline="\n") as f:
        f.write("\n".join(manifest) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
