"""The viewer's page: a C-scan linked to the A-scan and the two B-scans through a position,
with controls for the gate, the colours, labelling and export (Panel on Bokeh).

One :class:`ViewerApp` serves one page (a browser tab, or a notebook cell). Acquisitions come
from a :class:`~veltrax.view.acquisition.Library` shared by the pages of a server.
"""
from __future__ import annotations

import math
import os
from typing import Any

import importlib

import numpy as np
import numpy.typing as npt

from veltrax.view import cscan as cs
from veltrax.view.acquisition import Acquisition, Library
from veltrax.view.exporting import export_bytes, export_name
from veltrax.view.labelling import LabelEditor, SaveRefused, Shape, label_counts

# Panel's and Bokeh's own annotations are partial: they are used here through Any.
pn: Any = importlib.import_module("panel")
palettes: Any = importlib.import_module("bokeh.palettes")
_events: Any = importlib.import_module("bokeh.events")
_models: Any = importlib.import_module("bokeh.models")
figure: Any = importlib.import_module("bokeh.plotting").figure
DocumentReady, SelectionGeometry, Tap = _events.DocumentReady, _events.SelectionGeometry, _events.Tap
BoxAnnotation, BoxSelectTool, ColorBar = _models.BoxAnnotation, _models.BoxSelectTool, _models.ColorBar
ColumnDataSource, CustomJS, LinearColorMapper = _models.ColumnDataSource, _models.CustomJS, _models.LinearColorMapper
PolySelectTool, Range1d, Span = _models.PolySelectTool, _models.Range1d, _models.Span

COLOUR_MAPS: dict[str, tuple[str, ...]] = {
    "viridis": palettes.Viridis256, "inferno": palettes.Inferno256, "magma": palettes.Magma256,
    "cividis": palettes.Cividis256, "turbo": palettes.Turbo256, "greys": palettes.Greys256,
}
# Class colours: healthy green, then well-separated hues for the defect classes.
CLASS_COLOURS = ("#2ca02c", "#d62728", "#1f77b4", "#ff7f0e", "#9467bd", "#e377c2", "#17becf", "#bcbd22",
                 "#8c564b", "#7f7f7f")
MODE_TITLES = {"absmax": "peak |x|", "max": "maximum", "power": "energy", "tof": "time of flight",
               "depth": "depth"}

CSCAN_SIDE = 520     # pixels of the longer side of the C-scan frame
BSCAN_SAMPLES = 320  # time samples drawn per B-scan column at most: about the frame's height

# Arrow keys move the selected position (ignored while typing in a field).
_ARROW_KEYS_JS = """
if (window.__veltraxKeys) { return; }
window.__veltraxKeys = true;
document.addEventListener('keydown', (ev) => {
  const steps = {ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1]};
  const step = steps[ev.key];
  if (!step) { return; }
  let t = ev.composedPath ? ev.composedPath()[0] : ev.target;
  const tag = t && t.tagName ? t.tagName.toLowerCase() : '';
  if (tag === 'input' || tag === 'textarea' || tag === 'select') { return; }
  const d = pos.data;
  pos.data = {line: [d.line[0] + step[0]], col: [d.col[0] + step[1]]};
  ev.preventDefault();
});
"""


def class_colour(value: int) -> str:
    return CLASS_COLOURS[value % len(CLASS_COLOURS)] if value >= 0 else "#00000000"


def _rgba_labels(grid: npt.NDArray[np.int8]) -> npt.NDArray[np.uint32]:
    """The label grid as an RGBA picture: classes coloured, healthy faint, unlabeled clear."""
    rgba = np.zeros(grid.shape + (4,), np.uint8)
    for v in label_counts(grid):
        if v < 0:
            continue
        c = class_colour(int(v)).lstrip("#")
        rgba[grid == v] = (int(c[0:2], 16), int(c[2:4], 16), int(c[4:6], 16), 60 if v == 0 else 150)
    return rgba.view(np.uint32)[..., 0]


class ViewerApp:
    """One page of the viewer."""

    def __init__(self, library: Library | None = None, acquisition: Acquisition | None = None) -> None:
        self.library = library
        self.acq: Acquisition | None = None
        self.editor: LabelEditor | None = None
        self.image: npt.NDArray[Any] | None = None   # the C-scan shown
        self.image_gate: dict[str, Any] = {}
        self.line = self.col = 0
        self.pending: Shape | None = None
        self._poll: Any = None
        self._quiet = False
        self._picked = False
        first: Acquisition | None = None
        if acquisition is None and library is not None:
            # The signals start loading before the page is built: the two overlap.
            try:
                first = library.open(library.catalog.keys()[0])
            except (KeyError, OSError, RuntimeError, ValueError):
                first = None
        self._build()
        if acquisition is not None:
            self._show(acquisition)
        elif library is not None:
            keys = library.catalog.keys()
            self.acq = first
            self.file_select.param.update(options=keys, value=keys[0])
            if first is not None:  # else the file list's watcher has said why it cannot be opened
                self._show(first)

    # ---- page ------------------------------------------------------------------------------------

    def _build(self) -> None:
        w = pn.widgets
        self.file_select = w.Select(name="Acquisition", options=[], width=260, css_classes=["vx-file"])
        self.file_select.param.watch(lambda e: self.open(e.new) if e.new else None, "value")
        self.header_md = pn.pane.Markdown("", width=260, css_classes=["vx-header"])
        self.progress = w.Progress(name="reading", value=0, max=1000, width=260, visible=False, bar_color="info")
        self.progress_text = pn.pane.Markdown("", width=260, visible=False, css_classes=["vx-progress"])
        self.status = pn.pane.Alert("", alert_type="info", width=260, visible=False, css_classes=["vx-status"])

        self.mode = w.Select(name="C-scan value", options={v: k for k, v in {
            "absmax": "peak |x|", "max": "maximum", "power": "energy Σx²", "tof": "time of flight (ns)",
            "depth": "depth (µm)"}.items()}, value="absmax", width=260, css_classes=["vx-mode"])
        self.gate_kind = w.RadioButtonGroup(name="Gate", options=["time window", "surface"], value="time window",
                                            width=260, css_classes=["vx-gate-kind"])
        self.window = w.RangeSlider(name="Time window (ns)", start=0.0, end=1.0, value=(0.0, 1.0), step=1.0,
                                    width=260, css_classes=["vx-window"])
        self.t0 = w.FloatInput(name="from (ns)", value=0.0, width=125, css_classes=["vx-t0"])
        self.t1 = w.FloatInput(name="to (ns)", value=1.0, width=125, css_classes=["vx-t1"])
        self.threshold = w.FloatSlider(name="Surface threshold (of full scale)", start=0.0, end=1.0, step=0.01,
                                       value=0.5, width=260, css_classes=["vx-threshold"])
        self.depth = w.RangeSlider(name="Depth window below the surface (ns)", start=0.0, end=1.0,
                                   value=(0.0, 1.0), step=1.0, width=260, css_classes=["vx-depth"])
        self.d0 = w.FloatInput(name="from (ns below)", value=0.0, width=125, css_classes=["vx-d0"])
        self.d1 = w.FloatInput(name="to (ns below)", value=1.0, width=125, css_classes=["vx-d1"])
        self.velocity = w.FloatInput(name="Sound velocity (m/s), for depth", value=6320.0, start=1.0,
                                     width=260, css_classes=["vx-velocity"])
        self.cmap = w.Select(name="Colour map", options=list(COLOUR_MAPS), value="viridis", width=125,
                             css_classes=["vx-cmap"])
        self.auto_range = w.Checkbox(name="automatic range", value=True, width=125, css_classes=["vx-auto"])
        self.low = w.FloatInput(name="low", value=0.0, width=125, disabled=True, css_classes=["vx-low"])
        self.high = w.FloatInput(name="high", value=1.0, width=125, disabled=True, css_classes=["vx-high"])

        self.line_in = w.IntInput(name="line", value=0, start=0, width=125, css_classes=["vx-line"])
        self.col_in = w.IntInput(name="column", value=0, start=0, width=125, css_classes=["vx-col"])
        self.envelope = w.Checkbox(name="envelope", value=False, css_classes=["vx-envelope"])
        self.show_labels = w.Checkbox(name="show labels", value=True, css_classes=["vx-show-labels"])

        self.class_pick = w.Select(name="Class", options=[], width=125, css_classes=["vx-class"])
        self.new_class = w.TextInput(name="or a new class", placeholder="name", width=125,
                                     css_classes=["vx-new-class"])
        self.apply_btn = w.Button(name="Apply to shape", button_type="primary", width=125, disabled=True,
                                  css_classes=["vx-apply"])
        self.undo_btn = w.Button(name="Undo", width=125, disabled=True, css_classes=["vx-undo"])
        self.save_btn = w.Button(name="Save", button_type="success", width=125, css_classes=["vx-save"])
        self.save_as_name = w.TextInput(name="Save as (file name)", placeholder="labelled.h5sam", width=125,
                                        css_classes=["vx-save-as-name"])
        self.save_as_btn = w.Button(name="Save as", width=125, css_classes=["vx-save-as"])
        self.export_fmt = w.Select(name="Export the C-scan as", options={
            "PNG picture": "png", "TIFF (32-bit float)": "tiff", "CSV": "csv", "NPY (+ JSON, zipped)": "npy"},
            value="png", width=125, css_classes=["vx-export-format"])
        self.export_btn = w.FileDownload(callback=self._export_download, filename="cscan.png", label="Export",
                                         button_type="default", width=125, css_classes=["vx-export"])
        self.legend = pn.pane.HTML("", width=180, css_classes=["vx-legend"])

        for wid in (self.mode, self.threshold, self.velocity, self.cmap):
            wid.param.watch(lambda e: self.refresh_cscan(), "value")
        self.gate_kind.param.watch(lambda e: self._gate_kind_changed(), "value")
        self.window.param.watch(self._window_slid, "value_throttled")
        self.depth.param.watch(self._depth_slid, "value_throttled")
        self.d0.param.watch(self._depth_typed, "value")
        self.d1.param.watch(self._depth_typed, "value")
        self.t0.param.watch(self._window_typed, "value")
        self.t1.param.watch(self._window_typed, "value")
        self.auto_range.param.watch(self._range_mode, "value")
        self.low.param.watch(lambda e: self._apply_range(), "value")
        self.high.param.watch(lambda e: self._apply_range(), "value")
        self.line_in.param.watch(self._line_typed, "value")
        self.col_in.param.watch(self._col_typed, "value")
        self.envelope.param.watch(lambda e: self._draw_position(), "value")
        self.show_labels.param.watch(lambda e: self._draw_labels(), "value")
        self.apply_btn.on_click(lambda e: self.apply_pending(self.new_class.value.strip() or self.class_pick.value))
        self.undo_btn.on_click(lambda e: self.undo())
        self.save_btn.on_click(lambda e: self.save())
        self.save_as_btn.on_click(lambda e: self.save_as(self.save_as_name.value))
        self.export_fmt.param.watch(lambda e: self._export_name(), "value")
        self._build_figures()

        def card(title: str, *items: Any) -> Any:
            return pn.Card(*items, title=title, width=285, collapsible=True, margin=(4, 4))

        sidebar = pn.Column(
            card("Acquisition", self.file_select, self.progress, self.progress_text, self.header_md),
            card("C-scan", self.mode, self.gate_kind, self.window, pn.Row(self.t0, self.t1), self.threshold,
                 self.depth, pn.Row(self.d0, self.d1), self.velocity, pn.Row(self.cmap, self.auto_range), pn.Row(self.low, self.high)),
            card("Position", pn.Row(self.line_in, self.col_in), pn.Row(self.envelope, self.show_labels)),
            card("Labels", pn.Row(self.class_pick, self.new_class), pn.Row(self.apply_btn, self.undo_btn),
                 pn.Row(self.save_btn), pn.Row(self.save_as_name, self.save_as_btn)),
            card("Export", pn.Row(self.export_fmt, self.export_btn)),
            self.status, width=295)
        main = pn.Column(
            pn.Row(pn.pane.Bokeh(self.cscan_fig), pn.Column(self.legend, pn.pane.Bokeh(self.ascan_fig))),
            pn.Row(pn.pane.Bokeh(self.bline_fig), pn.pane.Bokeh(self.bcol_fig)))
        self.layout = pn.Row(sidebar, main, css_classes=["vx-app"])
        self._gate_kind_changed(refresh=False)

    def _build_figures(self) -> None:
        self.mapper = LinearColorMapper(palette=COLOUR_MAPS["viridis"], low=0, high=1, nan_color="#00000000")
        self.img_src = ColumnDataSource(data=dict(image=[np.zeros((1, 1), np.float32)], x=[0.0], y=[0.0],
                                                  dw=[1.0], dh=[1.0]))
        self.lab_src = ColumnDataSource(data=dict(image=[np.zeros((1, 1), np.uint32)], x=[0.0], y=[0.0],
                                                  dw=[1.0], dh=[1.0]))
        self.mark_src = ColumnDataSource(data=dict(x=[0.5], y=[0.5], w=[1.0], h=[1.0]))
        self.shape_src = ColumnDataSource(data=dict(xs=[], ys=[]))
        self.pos_src = ColumnDataSource(data=dict(line=[0], col=[0]))
        self.pos_src.on_change("data", self._key_moved)
        self.box_tool = BoxSelectTool(description="Draw a rectangle to label", persistent=False)
        self.poly_tool = PolySelectTool(description="Draw a polygon to label: click its corners, then a long "
                                                    "press closes it")
        # Line 0 at the top, as in the pictures of veltrax.plot; the frame's shape keeps pixels square.
        fig = figure(name="vx-cscan", tools=["pan", "wheel_zoom", self.box_tool, self.poly_tool, "reset"],
                     active_drag=self.box_tool, active_tap=None, x_axis_label="x (mm)", y_axis_label="y (mm)",
                     x_range=Range1d(0.0, 1.0), y_range=Range1d(1.0, 0.0), toolbar_location="below",
                     output_backend="canvas")
        fig.image(image="image", x="x", y="y", dw="dw", dh="dh", source=self.img_src, color_mapper=self.mapper)
        self.lab_renderer = fig.image_rgba(image="image", x="x", y="y", dw="dw", dh="dh", source=self.lab_src)
        fig.patches(xs="xs", ys="ys", source=self.shape_src, fill_alpha=0.15, fill_color="white",
                    line_color="white", line_dash="dashed", line_width=2)
        fig.rect(x="x", y="y", width="w", height="h", source=self.mark_src, fill_alpha=0, line_color="red",
                 line_width=2)
        # The position the arrow keys move: a model of the page only once a renderer holds it.
        fig.scatter(x="col", y="line", source=self.pos_src, visible=False)
        hidden = fig.scatter(x=[0.0], y=[0.0], alpha=0)  # what the selection tools select: nothing visible
        self.box_tool.renderers = [hidden]
        self.poly_tool.renderers = [hidden]
        self.colorbar = ColorBar(color_mapper=self.mapper, title="", width=12, location=(0, 0))
        fig.add_layout(self.colorbar, "right")
        fig.grid.visible = False
        fig.on_event(Tap, self._tapped)
        fig.on_event(SelectionGeometry, self._shape_drawn)
        self.keys_js = CustomJS(args=dict(pos=self.pos_src), code=_ARROW_KEYS_JS)
        doc = pn.state.curdoc
        if doc is not None and hasattr(doc, "js_on_event"):
            doc.js_on_event(DocumentReady, self.keys_js)
        self.cscan_fig = fig

        self.a_src = ColumnDataSource(data=dict(t=[], x=[]))
        self.env_src = ColumnDataSource(data=dict(t=[], x=[]))
        a = figure(name="vx-ascan", width=520, height=260, x_axis_label="time (ns)",
                   y_axis_label="amplitude (counts)", tools="pan,xwheel_zoom,reset", toolbar_location="above")
        a.line(x="t", y="x", source=self.a_src, line_width=1, color="#1f4e79", legend_label="signal")
        self.env_renderer = a.line(x="t", y="x", source=self.env_src, line_width=1.5, color="#d62728",
                                   line_dash="dashed", legend_label="envelope")
        a.legend.location = "top_right"
        a.legend.label_text_font_size = "9pt"
        self.a_gate = BoxAnnotation(left=0, right=0, fill_alpha=0.12, fill_color="orange", line_color="orange")
        a.add_layout(self.a_gate)
        a.y_range.start, a.y_range.end = -130, 130
        self.ascan_fig = a

        self.bmapper = LinearColorMapper(palette=palettes.interp_palette(("#2166ac", "#f7f7f7", "#b2182b"), 255)
                                         if hasattr(palettes, "interp_palette") else palettes.RdBu11[::-1],
                                         low=-128, high=127)
        self.bline_src = ColumnDataSource(data=dict(image=[np.zeros((1, 1), np.float32)], x=[0.0], y=[0.0],
                                                    dw=[1.0], dh=[1.0]))
        self.bcol_src = ColumnDataSource(data=dict(image=[np.zeros((1, 1), np.float32)], x=[0.0], y=[0.0],
                                                   dw=[1.0], dh=[1.0]))
        self.bline_gate = ColumnDataSource(data=dict(x=[], t0=[], t1=[]))
        self.bcol_gate = ColumnDataSource(data=dict(x=[], t0=[], t1=[]))
        figs = []
        for name, src, gate, across in (("vx-bscan-line", self.bline_src, self.bline_gate, "x (mm)"),
                                        ("vx-bscan-col", self.bcol_src, self.bcol_gate, "y (mm)")):
            b = figure(name=name, width=430, height=380, x_axis_label=across, y_axis_label="time (ns)",
                       tools="pan,wheel_zoom,reset", toolbar_location="above")
            b.y_range.flipped = True
            b.image(image="image", x="x", y="y", dw="dw", dh="dh", source=src, color_mapper=self.bmapper)
            b.line(x="x", y="t0", source=gate, color="orange", line_width=1.5)
            b.line(x="x", y="t1", source=gate, color="orange", line_width=1.5)
            b.grid.visible = False
            figs.append(b)
        self.bline_fig, self.bcol_fig = figs
        self.bline_pos = Span(location=0, dimension="height", line_color="red", line_dash="dashed")
        self.bcol_pos = Span(location=0, dimension="height", line_color="red", line_dash="dashed")
        self.bline_fig.add_layout(self.bline_pos)
        self.bcol_fig.add_layout(self.bcol_pos)

    # ---- opening ---------------------------------------------------------------------------------

    def open(self, key: str) -> None:
        """Shows the acquisition ``key`` of the library (its signals read in the background)."""
        assert self.library is not None
        if self.acq is not None and self.file_select.value == key and self.acq.path == self.library.catalog.path(key):
            return
        try:
            acq = self.library.open(key)
        except (KeyError, OSError, RuntimeError, ValueError) as e:
            self.say(f"cannot open {key}: {e}", "danger")
            return
        if self.acq is not None and self.acq is not acq:
            self.library.release(self.acq)
        if self.file_select.value != key:
            self.file_select.value = key
        self._show(acq)

    def _show(self, acq: Acquisition) -> None:
        self.acq = acq
        self._picked = False
        self.editor = None
        self.image = None
        self.pending = None
        self.shape_src.data = dict(xs=[], ys=[])
        self._setup_axes()
        self._describe()
        if acq.ready.is_set():
            self._ready()
            return
        self.progress.visible = self.progress_text.visible = True
        self._update_progress()
        if self._poll is None:
            self._poll = pn.state.add_periodic_callback(self._update_progress, period=150)
        # The C-scan comes as soon as the read ends, not at the next tick of the progress bar.
        doc = pn.state.curdoc
        if doc is not None and getattr(doc, "session_context", None) is not None:
            acq.when_ready(lambda: doc.add_next_tick_callback(lambda: self._read_ended(acq)))

    def _read_ended(self, acq: Acquisition) -> None:
        if self.acq is acq and self._poll is not None:  # still waiting for it
            self._update_progress()

    def _update_progress(self) -> None:
        acq = self.acq
        if acq is None:
            return
        self.progress.value = int(1000 * acq.fraction)
        self.progress_text.object = f"reading the signals: {100 * acq.fraction:.0f} %"
        if acq.ready.is_set():
            if self._poll is not None:
                self._poll.stop()
                self._poll = None
            self._ready()

    def _ready(self) -> None:
        acq = self.acq
        assert acq is not None
        self.progress.visible = self.progress_text.visible = False
        if acq.error is not None:
            self.say(f"cannot read {os.path.basename(acq.path)}: {acq.error}", "danger")
            return
        self.editor = LabelEditor(acq)
        self._refresh_classes()
        self.refresh_cscan()
        h = acq.header
        if self._picked:  # a position chosen while the signals were read
            self.select(self.line, self.col)
        else:
            self.select(h.nlines // 2, h.scanspline // 2)
        self._draw_labels()

    @property
    def mm(self) -> float:
        """Pixel size in mm (1 when the header gives no resolution: axes in pixels)."""
        assert self.acq is not None
        res = self.acq.header.resolution
        return res / 1000.0 if res > 0 else 1.0

    def _setup_axes(self) -> None:
        acq = self.acq
        assert acq is not None
        h = acq.header
        mm = self.mm
        unit = "mm" if h.resolution > 0 else "pixels"
        width, height = h.scanspline * mm, h.nlines * mm
        scale = CSCAN_SIDE / max(h.scanspline, h.nlines, 1)
        fig = self.cscan_fig
        fig.frame_width = max(120, round(h.scanspline * scale))
        fig.frame_height = max(120, round(h.nlines * scale))
        fig.x_range.update(start=0.0, end=width, reset_start=0.0, reset_end=width)
        fig.y_range.update(start=height, end=0.0, reset_start=height, reset_end=0.0)
        fig.xaxis.axis_label, fig.yaxis.axis_label = f"x ({unit})", f"y ({unit})"
        self.bline_fig.xaxis.axis_label = f"x ({unit})"
        self.bcol_fig.xaxis.axis_label = f"y ({unit})"
        t_first = cs.time_span(h)[0]
        dt = cs.sample_period(h)
        span = max(h.scanlen - 1, 1) * dt
        self._quiet = True
        try:
            t_end = cs.record_end(h)  # the whole record, the last sample included
            self.window.param.update(start=t_first, end=t_end, step=dt, value=(t_first, t_end))
            self.t0.value, self.t1.value = t_first, t_end
            self.depth.param.update(start=0.0, end=span, step=dt, value=(0.0, min(span, 40 * dt)))
            self.d0.value, self.d1.value = 0.0, min(span, 40 * dt)
        finally:
            self._quiet = False
        self.line_in.end = max(h.nlines - 1, 0)
        self.col_in.end = max(h.scanspline - 1, 0)
        self.img_src.data = dict(image=[np.full((h.nlines, h.scanspline), np.nan, np.float32)], x=[0.0], y=[0.0],
                                 dw=[width], dh=[height])

    def _describe(self) -> None:
        acq = self.acq
        assert acq is not None
        h = acq.header
        res = f"{h.resolution:g} µm/pixel ({h.scanspline * h.resolution / 1000:g} × " \
              f"{h.nlines * h.resolution / 1000:g} mm)" if h.resolution > 0 else "not set"
        names = acq.scan.label_names
        self.header_md.object = "\n".join([
            f"**{os.path.basename(acq.path) or 'acquisition'}**", "",
            f"- grid: {h.nlines} lines × {h.scanspline} columns",
            f"- scanlen: {h.scanlen} samples",
            f"- rate: {h.samplerate:g} MHz ({cs.sample_period(h):g} ns/sample)",
            f"- tzero: {h.tzero} ns",
            f"- resolution: {res}",
            f"- classes: {', '.join(names) if names else 'none'}",
        ])

    # ---- C-scan ----------------------------------------------------------------------------------

    def gate(self) -> cs.Gate:
        if self.gate_kind.value == "surface":
            return cs.Gate("surface", threshold=float(self.threshold.value), d0=float(self.d0.value or 0),
                           d1=float(self.d1.value or 0))
        return cs.Gate("window", t0=float(self.t0.value), t1=float(self.t1.value))

    def _gate_kind_changed(self, refresh: bool = True) -> None:
        surface = self.gate_kind.value == "surface"
        self.window.visible = self.t0.visible = self.t1.visible = not surface
        self.threshold.visible = self.depth.visible = self.d0.visible = self.d1.visible = surface
        if refresh:
            self.refresh_cscan()

    def _window_slid(self, event: Any) -> None:
        t0, t1 = event.new
        self._set_window(t0, t1)

    def _window_typed(self, event: Any) -> None:
        if self._quiet:
            return
        lo, hi = self.window.start, self.window.end
        t0, t1 = sorted((float(self.t0.value or lo), float(self.t1.value or hi)))
        self.window.value = (min(max(t0, lo), hi), min(max(t1, lo), hi))
        self.refresh_cscan()

    def _depth_slid(self, event: Any) -> None:
        d0, d1 = event.new
        self._quiet = True  # one C-scan for the two new ends
        try:
            self.d0.value, self.d1.value = float(d0), float(d1)
        finally:
            self._quiet = False
        self.refresh_cscan()

    def _depth_typed(self, event: Any) -> None:
        if self._quiet:
            return
        lo, hi = self.depth.start, self.depth.end
        d0, d1 = sorted((float(self.d0.value or 0), float(self.d1.value or 0)))
        self.depth.value = (min(max(d0, lo), hi), min(max(d1, lo), hi))
        self.refresh_cscan()

    def _set_window(self, t0: float, t1: float) -> None:
        """Moves the time window (ns) and shows its C-scan."""
        self._quiet = True  # one C-scan for the two new ends
        try:
            self.t0.value, self.t1.value = float(t0), float(t1)
        finally:
            self._quiet = False
        self.refresh_cscan()

    def refresh_cscan(self) -> None:
        """Computes and shows the C-scan for the current mode and gate."""
        acq = self.acq
        if acq is None or self.editor is None:
            return
        mode, gate = self.mode.value, self.gate()
        try:
            img = cs.compute_cscan(acq.data, acq.header, mode, gate, velocity=float(self.velocity.value or 0),
                                   starts=acq.scan.starts, scan=acq.scan)
        except ValueError as e:
            self.say(str(e), "warning")
            return
        self.image = img
        self.image_gate = {"mode": mode, **gate.record()}
        if mode == "depth":
            self.image_gate["velocity_m_s"] = float(self.velocity.value)
        h = acq.header
        shown = img.astype(np.float32, copy=False)
        self.img_src.data = dict(image=[shown], x=[0.0], y=[0.0], dw=[h.scanspline * self.mm],
                                 dh=[h.nlines * self.mm])
        self.mapper.palette = COLOUR_MAPS[self.cmap.value]
        self.colorbar.title = cs.CSCAN_MODES[mode]
        self.cscan_fig.title.text = f"{os.path.basename(acq.path)}: {MODE_TITLES[mode]}, {gate.describe()}"
        if self.auto_range.value:
            finite = shown[np.isfinite(shown)]
            lo, hi = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
            if hi <= lo:
                hi = lo + 1.0
            self.low.value, self.high.value = lo, hi
        self._apply_range()
        self._draw_gates()
        self._export_name()

    def _range_mode(self, event: Any) -> None:
        self.low.disabled = self.high.disabled = bool(event.new)
        if event.new:
            self.refresh_cscan()

    def _apply_range(self) -> None:
        lo, hi = float(self.low.value or 0), float(self.high.value or 0)
        if hi > lo:
            self.mapper.low, self.mapper.high = lo, hi

    # ---- position --------------------------------------------------------------------------------

    def _tapped(self, event: Any) -> None:
        if event.x is None or event.y is None:
            return
        self.select(int(math.floor(event.y / self.mm)), int(math.floor(event.x / self.mm)))

    def _key_moved(self, attr: str, old: Any, new: Any) -> None:
        line, col = int(new["line"][0]), int(new["col"][0])
        if (line, col) != (self.line, self.col):
            self.select(line, col)

    def _line_typed(self, event: Any) -> None:
        if event.new != self.line:  # not the echo of select() setting it
            self.select(event.new, self.col)

    def _col_typed(self, event: Any) -> None:
        if event.new != self.col:
            self.select(self.line, event.new)

    def select(self, line: int, col: int) -> None:
        """Shows the A-scan at (line, col) and the B-scans through it (clamped to the grid)."""
        acq = self.acq
        if acq is None:
            return
        h = acq.header
        self._picked = True
        self.line = min(max(int(line), 0), h.nlines - 1)
        self.col = min(max(int(col), 0), h.scanspline - 1)
        with pn.io.hold():
            if self.line_in.value != self.line:
                self.line_in.value = self.line
            if self.col_in.value != self.col:
                self.col_in.value = self.col
            if (self.pos_src.data["line"][0], self.pos_src.data["col"][0]) != (self.line, self.col):
                self.pos_src.data = dict(line=[self.line], col=[self.col])
            mm = self.mm
            self.mark_src.data = dict(x=[(self.col + 0.5) * mm], y=[(self.line + 0.5) * mm], w=[mm], h=[mm])
            self._draw_position()

    def _draw_position(self) -> None:
        acq = self.acq
        if acq is None or not acq.ready.is_set() or acq.error is not None:
            return
        h, data, mm = acq.header, acq.data, self.mm
        row = self.line * h.scanspline + self.col
        samples = data[row]
        t = acq.scan.time(row)
        self.a_src.data = dict(t=t, x=samples.astype(np.float32))
        show_env = bool(self.envelope.value)
        self.env_renderer.visible = show_env
        self.ascan_fig.legend.visible = show_env
        self.env_src.data = dict(t=t, x=cs.envelope(samples)) if show_env else dict(t=[], x=[])
        self.ascan_fig.title.text = f"A-scan line {self.line}, column {self.col}"
        t_first = cs.time_span(h)[0]
        bscans = cs.bscan_line(data, h, self.line), cs.bscan_column(data, h, self.col)
        for src, rows, fig, where in ((self.bline_src, bscans[0], self.bline_fig, f"B-scan line {self.line}"),
                                      (self.bcol_src, bscans[1], self.bcol_fig, f"B-scan column {self.col}")):
            shown, k = cs.peak_decimate(rows, BSCAN_SAMPLES)
            src.data = dict(image=[np.ascontiguousarray(shown.T, dtype=np.float32)], x=[0.0], y=[t_first],
                            dw=[rows.shape[0] * mm], dh=[shown.shape[1] * k * cs.sample_period(h)])
            fig.title.text = where
        self.bline_pos.location = (self.col + 0.5) * mm
        self.bcol_pos.location = (self.line + 0.5) * mm
        self._draw_gates(bscans)

    def _draw_gates(self, bscans: tuple[npt.NDArray[np.int8], npt.NDArray[np.int8]] | None = None) -> None:
        """The gate over the A-scan and both B-scans (``bscans``: the B-scans of the
        selected line and column, when the caller has them)."""
        acq = self.acq
        if acq is None or not acq.ready.is_set() or acq.error is not None:
            return
        h, data, mm = acq.header, acq.data, self.mm
        gate = self.gate()
        if bscans is None:
            bscans = cs.bscan_line(data, h, self.line), cs.bscan_column(data, h, self.col)
        try:
            span = cs.gate_times(data[self.line * h.scanspline + self.col], h, gate)
            for src, rows in ((self.bline_gate, bscans[0]), (self.bcol_gate, bscans[1])):
                t0, t1 = cs.gate_lines(rows, h, gate)
                src.data = dict(x=(np.arange(rows.shape[0]) + 0.5) * mm, t0=t0, t1=t1)
        except ValueError:
            return
        self.a_gate.visible = span is not None
        if span is not None:
            self.a_gate.left, self.a_gate.right = span

    # ---- labels ----------------------------------------------------------------------------------

    def _draw_labels(self) -> None:
        if self.editor is None or self.acq is None:
            return
        h = self.acq.header
        self.lab_renderer.visible = bool(self.show_labels.value)
        self.lab_src.data = dict(image=[_rgba_labels(self.editor.grid)], x=[0.0], y=[0.0],
                                 dw=[h.scanspline * self.mm], dh=[h.nlines * self.mm])
        counts = self.editor.counts()
        items = []
        for v in sorted(counts):
            name = "unlabeled" if v < 0 else self.editor.names[v] if v < len(self.editor.names) else f"label{v}"
            swatch = (f"<span style='display:inline-block;width:12px;height:12px;margin-right:6px;"
                      f"border:1px solid #888;background:{class_colour(v) if v >= 0 else 'transparent'};"
                      f"opacity:{0.5 if v == 0 else 0.9}'></span>")
            items.append(f"<div class='vx-legend-item'>{swatch}{name} <span style='color:#777'>"
                         f"({counts[v]})</span></div>")
        self.legend.object = "<div style='font-size:13px'><b>Labels</b>" + "".join(items) + "</div>"
        self.undo_btn.disabled = not self.editor.can_undo

    def _refresh_classes(self) -> None:
        if self.editor is None:
            return
        names = list(self.editor.names)
        self.class_pick.options = names
        if self.class_pick.value not in names:
            self.class_pick.value = names[1] if len(names) > 1 else names[0]

    def _shape_drawn(self, event: Any) -> None:
        geom = event.geometry
        if not event.final:
            return
        if geom.get("type") == "rect":
            shape = Shape("rect", (geom["x0"], geom["x1"]), (geom["y0"], geom["y1"]))
        elif geom.get("type") == "poly":
            shape = Shape("poly", tuple(geom["x"]), tuple(geom["y"]))
        else:
            return
        self.set_pending(shape)

    def set_pending(self, shape: Shape) -> None:
        """Holds a drawn shape until a class is applied to it."""
        self.pending = shape
        if shape.kind == "rect":
            x0, x1 = shape.xs
            y0, y1 = shape.ys
            xs, ys = [x0, x1, x1, x0], [y0, y0, y1, y1]
        else:
            xs, ys = list(shape.xs), list(shape.ys)
        self.shape_src.data = dict(xs=[xs], ys=[ys])
        self.apply_btn.disabled = self.editor is None

    def apply_pending(self, name: str) -> None:
        """Gives the drawn shape's A-scans the class ``name`` (a new name adds a class)."""
        if self.editor is None or self.pending is None:
            self.say("draw a rectangle or a polygon on the C-scan first", "warning")
            return
        try:
            changed = self.editor.apply(self.pending, name, self.mm)
        except ValueError as e:
            self.say(str(e), "warning")
            return
        self.pending = None
        self.shape_src.data = dict(xs=[], ys=[])
        self.apply_btn.disabled = True
        self.new_class.value = ""
        self._refresh_classes()
        self._draw_labels()
        self.say(f"{changed} A-scans labelled {name} (not saved yet)", "info")

    def undo(self) -> None:
        if self.editor is not None and self.editor.undo():
            self._refresh_classes()
            self._draw_labels()
            self.say("undone", "info")

    def save(self) -> None:
        if self.editor is None:
            return
        try:
            path = self.editor.save()
        except (SaveRefused, ValueError, RuntimeError, OSError) as e:
            self.say(str(e), "danger")
            return
        self._describe()
        self.say(f"saved the labels into {os.path.basename(path)}", "success")

    def save_as(self, name: str) -> None:
        if self.editor is None:
            return
        acq = self.acq
        assert acq is not None
        old = acq.path
        try:
            path = self.editor.save_as(name)
        except (SaveRefused, ValueError, RuntimeError, OSError) as e:
            self.say(str(e), "danger")
            return
        if self.library is not None:
            self.library.moved(acq, old)
            key = self.library.catalog.add_created(path)
            self.file_select.param.update(options=self.library.catalog.keys(), value=key)
        self._describe()
        self.say(f"saved as {os.path.basename(path)}", "success")

    # ---- export ----------------------------------------------------------------------------------

    def _stem(self) -> str:
        base = os.path.basename(self.acq.path) if self.acq is not None and self.acq.path else "acquisition"
        return os.path.splitext(base)[0]

    def _export_name(self) -> None:
        self.export_btn.filename = export_name(self._stem(), self.mode.value, self.export_fmt.value)

    def export(self, fmt: str) -> tuple[str, bytes]:
        """The C-scan shown, as the file ``fmt`` ("png", "tiff", "csv", "npy")."""
        if self.image is None or self.acq is None:
            raise RuntimeError("no C-scan to export yet")
        h = self.acq.header
        units = cs.CSCAN_MODES[self.mode.value]
        return export_bytes(self.image, fmt, stem=self._stem(), pixel_mm=self.mm if h.resolution > 0 else None,
                            gate=self.image_gate, units=units, cmap=self.cmap.value,
                            title=self.cscan_fig.title.text)

    def _export_download(self) -> Any:
        import io
        name, data = self.export(self.export_fmt.value)
        self.export_btn.filename = name
        return io.BytesIO(data)

    # ---- messages --------------------------------------------------------------------------------

    def say(self, text: str, kind: str = "info") -> None:
        self.status.param.update(object=text, alert_type=kind, visible=True)

