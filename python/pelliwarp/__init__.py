"""A small stand-in for the pelliwarp scene builder.

It offers just enough of the scene-building API for the project templates that `pelliwarp init`
writes: scenes with a size and background, and centred texts. Each scene lasts one second of frames
plus what its texts ask for; the whole animation is written as one animation document.
"""

import json

_defaults = {"width": 300, "height": 200, "background": "white"}
_font = {"font": "Sans", "font_size": 28, "fill": "black"}
_scenes = []
_current = None


def set_default_scene(width=None, height=None, background=None):
    for key, value in (("width", width), ("height", height), ("background", background)):
        if value is not None:
            _defaults[key] = value


def set_default_font(font, size=None, fill=None):
    _font["font"] = font
    if size is not None:
        _font["font_size"] = size
    if fill is not None:
        _font["fill"] = fill


def set_default_code(language, theme=None):
    pass


class Scene:
    def __init__(self, name=None, width=None, height=None, background=None):
        self.name = name or "Scene {}".format(len(_scenes) + 1)
        self.width = width or _defaults["width"]
        self.height = height or _defaults["height"]
        self.background = background or _defaults["background"]
        self.seconds = 1.0
        self.nodes = []
        self.children = []

    def __enter__(self):
        global _current
        _current = self
        return self

    def __exit__(self, *exc):
        global _current
        _current = None
        if exc[0] is None:
            _scenes.append(self)
        return False


class _Text:
    def __init__(self, scene, text):
        self.scene = scene
        self.node = {
            "kind": "text",
            "x": scene.width / 2,
            "y": scene.height / 2,
            "font": _font["font"],
            "font_size": _font["font_size"],
            "fill": _font["fill"],
        }
        first = len(scene.nodes)
        self.node["children"] = [first + 1]
        scene.nodes.append(self.node)
        scene.nodes.append({"kind": "tspan", "text": text})
        scene.children.append(first)

    def fade_out(self, seconds=1.0):
        self.scene.seconds += seconds
        return self


def stext(text):
    if _current is None:
        raise RuntimeError("stext() needs an open Scene")
    return _Text(_current, str(text))


def document(fps):
    scenes = []
    for scene in _scenes:
        scenes.append({
            "name": scene.name,
            "width": scene.width,
            "height": scene.height,
            "background": scene.background,
            "frames": max(1, round(scene.seconds * fps)),
            "nodes": scene.nodes,
            "children": scene.children,
        })
    if not scenes:
        scenes.append({"name": "empty", "width": _defaults["width"], "height": _defaults["height"],
                       "background": _defaults["background"], "frames": 1})
    return {"version": 1, "scenes": scenes}


def write_document(path, fps):
    with open(path, "w", encoding="utf-8") as out:
        json.dump(document(fps), out)
