/*
 * Holds the fleet page as three string constants: the markup, the style sheet and the script. The
 * script fetches api/fleet, rebuilds the table and the plots from that one answer, and sets a
 * timer for the next fetch once it is done, so fetches do not overlap. The pause is half the
 * polling interval, kept between 1 and 5 s: 4 s gives 2 s, 30 s gives 5 s. When a fetch fails, the
 * summary line turns into an alarm, the old table and plots stay, and the next try comes after 5
 * s.
 */
#include "fleet_page.h"

namespace qvctl {

// The skeleton that the script fills. Links are relative, as is the script's api/fleet, so the
// page also works below a path prefix as long as all four keep their places beside each other.
// defer makes the script run after the document is parsed, when the elements it looks up exist. It
// finds them by the ids summary, fleet and plots, so renaming one means changing the script and
// the styles too. The seven headings must keep the order of the script's COLUMNS, from which a
// cell takes its label by position.
const char kFleetPageHtml[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Instrument fleet</title>
<link rel="stylesheet" href="fleet.css">
<script src="fleet.js" defer></script>
</head>
<body>
<header><h1>Instrument fleet</h1><p id="summary">loading&hellip;</p></header>
<main>
<div class="scroll"><table id="fleet">
<thead><tr><th>Address</th><th>State</th><th>Board id</th><th>Firmware</th><th>MAC</th>
<th>Latency</th><th>Last failure</th></tr></thead>
<tbody></tbody>
</table></div>
<section id="plots"></section>
</main>
</body>
</html>
)html";

// Much of this hangs on names the script sets: up and down on rows, alarm on the summary,
// data-label on cells. The chart is positioned so that the tooltip's left and top count from its
// corner, and the tooltip ignores the pointer so that it does not interrupt the chart's pointer
// events. pan-y leaves vertical swipes to scrolling while sideways moves still reach the plot.
// Without fill: none a polyline would be painted as an area. On narrow screens the headings are
// hidden and data-label stands in for them; an empty reason has no text node, so :empty hides it.
const char kFleetPageCss[] =
    R"css(body { font-family: sans-serif; margin: 0 auto; max-width: 70em; padding: 0.5em; }
h1 { font-size: 1.3em; margin: 0.2em 0; }
h2 { font-size: 1em; margin: 1em 0 0.2em; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-size: 0.9em; }
th, td { text-align: left; padding: 0.25em 0.5em; border-bottom: 1px solid #ccc; white-space: nowrap; }
td.reason { white-space: normal; min-width: 12em; }
tr.down { background: #fdd; }
tr.down td.state { color: #a00; font-weight: bold; }
tr.up td.state { color: #070; }
#summary.alarm { color: #a00; font-weight: bold; }
.chart { position: relative; }
svg.plot { display: block; background: #fafafa; border: 1px solid #ddd; touch-action: pan-y; }
svg.plot polyline { fill: none; stroke-width: 1.5; }
svg.plot text { font-size: 10px; fill: #555; }
svg.plot line.grid { stroke: #e4e4e4; }
svg.plot line.axis { stroke: #999; }
.tip { position: absolute; pointer-events: none; background: #fff; border: 1px solid #999;
       padding: 0.2em 0.4em; font-size: 0.8em; white-space: nowrap; box-shadow: 0 1px 3px #0003; }
.legend span { display: inline-block; margin-right: 1em; font-size: 0.8em; }
.legend i { display: inline-block; width: 0.8em; height: 0.8em; margin-right: 0.3em; }
/* At a phone's width each instrument is a card, so that the reason it is down is on screen. */
@media (max-width: 40em) {
  #fleet thead { display: none; }
  #fleet, #fleet tbody, #fleet tr, #fleet td { display: block; }
  #fleet tr { border-bottom: 1px solid #ccc; padding: 0.3em 0; }
  #fleet td { border: none; padding: 0.1em 0.5em; white-space: normal; min-width: 0;
              overflow-wrap: anywhere; }
  #fleet td::before { content: attr(data-label) ": "; color: #666; }
  #fleet td.address, #fleet td.state { display: inline-block; font-weight: bold; }
  #fleet td.address::before, #fleet td.state::before { content: none; }
  #fleet td.reason:empty { display: none; }
}
)css";

// Everything from the instruments or the config reaches the document as text nodes and
// attribute values set through the DOM, never as markup.
const char kFleetPageScript[] = R"js('use strict';
const SVG = 'http://www.w3.org/2000/svg';
const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2',
                 '#7f7f7f', '#bcbd22', '#17becf'];
const COLUMNS = ['Address', 'State', 'Board id', 'Firmware', 'MAC', 'Latency', 'Last failure'];
// Steps of the time axis, in seconds: each a whole number of the unit above it.
const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1200, 1800, 3600];
const PLOT_HEIGHT = 170, TOP = 6, BOTTOM = 20, RIGHT = 8;

let lastFleet = null;
// The plot the pointer is over and where, so that the tooltip outlives a redraw.
let hover = null;

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '\u2013' : String(text);
  td.dataset.label = COLUMNS[row.cells.length];
  if (className) td.className = className;
  row.appendChild(td);
}

function drawTable(fleet) {
  const body = document.querySelector('#fleet tbody');
  const rows = document.createDocumentFragment();
  let down = 0;
  for (const item of fleet.instruments) {
    const row = document.createElement('tr');
    const state = !item.probed ? 'waiting' : item.up ? 'up' : 'down';
    if (state === 'down') down++;
    row.className = state;
    row.dataset.target = item.target;
    cell(row, item.address, 'address');
    cell(row, state === 'down' ? 'DOWN' : state, 'state');
    cell(row, item.boardId);
    cell(row, item.firmware);
    cell(row, item.mac);
    cell(row, item.latencyMs === null ? null : item.latencyMs.toFixed(1) + ' ms');
    let reason = item.lastFailure;
    if (reason && item.up) reason += ' (at ' + clock(item.lastFailureTime, true) + ')';
    cell(row, reason || '', 'reason');
    rows.appendChild(row);
  }
  body.replaceChildren(rows);
  const summary = document.getElementById('summary');
  const total = fleet.instruments.length;
  summary.textContent = (total - down) + ' of ' + total + ' up' + (down ? ', ' + down + ' DOWN' : '') +
      ' \u00b7 polled every ' + fleet.intervalSeconds + ' s \u00b7 ' + clock(fleet.now, true);
  summary.className = down ? 'alarm' : '';
}

function svg(name, attributes) {
  const element = document.createElementNS(SVG, name);
  for (const key in attributes) element.setAttribute(key, attributes[key]);
  return element;
}

// Local time of day, 24-hour: 09:05 or 09:05:30.
function clock(ms, withSeconds) {
  const date = new Date(ms);
  const two = n => String(n).padStart(2, '0');
  return two(date.getHours()) + ':' + two(date.getMinutes()) +
      (withSeconds ? ':' + two(date.getSeconds()) : '');
}

// A value as read, without the binary fraction's noise (21.7, not 21.700000000000003).
function shown(value) {
  return Number(value.toPrecision(6)).toString();
}

// The value axis: a step of 1, 2 or 5 times a power of ten giving about `count` steps, the
// range widened to whole steps, and labels with the decimals the step needs.
function valueAxis(low, high, count) {
  if (high === low) { low -= Math.max(1, Math.abs(low) * 0.1); high += Math.max(1, Math.abs(high) * 0.1); }
  const raw = (high - low) / count;
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map(m => m * power).find(s => s >= raw * (1 - 1e-9));
  const decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
  const first = Math.floor(low / step + 1e-9), last = Math.ceil(high / step - 1e-9);
  const ticks = [];
  for (let i = first; i <= last; i++) {
    const value = i * step;
    ticks.push({value, label: (Math.abs(value) < step / 2 ? 0 : value).toFixed(decimals)});
  }
  return {low: first * step, high: last * step, ticks};
}

// The time axis: ticks on whole steps of local time, at least `spacing` pixels apart.
function timeAxis(start, end, width, spacing) {
  const span = (end - start) / 1000;
  const seconds = TIME_STEPS.find(s => span / s <= width / spacing) || TIME_STEPS[TIME_STEPS.length - 1];
  const step = seconds * 1000;
  const offset = new Date(start).getTimezoneOffset() * 60000;
  const ticks = [];
  for (let t = Math.ceil((start - offset) / step) * step + offset; t <= end; t += step) {
    ticks.push({value: t, label: clock(t, seconds < 60)});
  }
  return ticks;
}

// One plot: a line per instrument over the last hour, drawn at the page's own pixel width, with
// a value and a time axis and a tooltip naming the point nearest the pointer.
function plot(key, title, unit, series, now, width) {
  const section = document.createElement('div');
  const heading = document.createElement('h2');
  heading.textContent = title;
  section.appendChild(heading);
  const height = PLOT_HEIGHT;
  // The last hour, or less while the history is shorter (a minute at least).
  let first = now;
  for (const s of series) if (s.points.length) first = Math.min(first, s.points[0][0]);
  const start = Math.max(now - 3600 * 1000, Math.min(first, now - 60 * 1000));
  let low = Infinity, high = -Infinity;
  for (const s of series) {
    for (const [t, v] of s.points) {
      if (v !== null && t >= start) { low = Math.min(low, v); high = Math.max(high, v); }
    }
  }
  if (low === Infinity) { low = 0; high = 1; }
  // A little room above and below, so that no line runs along the frame (none below zero for
  // values that are never negative).
  const room = (high - low) * 0.05;
  low = low >= 0 ? Math.max(0, low - room) : low - room;
  high += room;
  const axis = valueAxis(low, high, Math.max(2, Math.round((height - TOP - BOTTOM) / 40)));
  const left = 10 + 6.5 * Math.max(...axis.ticks.map(tick => tick.label.length));
  const x = t => left + (t - start) / (now - start) * (width - left - RIGHT);
  const y = v => TOP + (axis.high - v) / (axis.high - axis.low) * (height - TOP - BOTTOM);
  const chart = svg('svg', {class: 'plot', width, height, viewBox: '0 0 ' + width + ' ' + height});
  for (const tick of axis.ticks) {
    chart.appendChild(svg('line', {class: 'grid', x1: left, x2: width - RIGHT, y1: y(tick.value), y2: y(tick.value)}));
    const text = svg('text', {class: 'value-tick', x: left - 4, y: y(tick.value) + 3.5, 'text-anchor': 'end'});
    text.textContent = tick.label;
    chart.appendChild(text);
  }
  for (const tick of timeAxis(start, now, width - left - RIGHT, 70)) {
    const half = 3.2 * tick.label.length;  // a label cut by the edge is left out
    if (x(tick.value) - half < 0 || x(tick.value) + half > width) continue;
    chart.appendChild(svg('line', {class: 'grid', x1: x(tick.value), x2: x(tick.value), y1: TOP, y2: height - BOTTOM}));
    const text = svg('text', {class: 'time-tick', x: x(tick.value), y: height - 6, 'text-anchor': 'middle'});
    text.textContent = tick.label;
    chart.appendChild(text);
  }
  chart.appendChild(svg('line', {class: 'axis', x1: left, y1: height - BOTTOM, x2: width - RIGHT, y2: height - BOTTOM}));
  chart.appendChild(svg('line', {class: 'axis', x1: left, y1: TOP, x2: left, y2: height - BOTTOM}));
  const legend = document.createElement('div');
  legend.className = 'legend';
  const drawn = [];  // every point on screen: [x, y, time, value, series label]
  series.forEach((s, index) => {
    const colour = COLOURS[index % COLOURS.length];
    // A gap where a value could not be read.
    let run = [];
    const flush = () => {
      if (run.length > 1) chart.appendChild(svg('polyline', {points: run.join(' '), stroke: colour, 'data-label': s.label}));
      if (run.length === 1) { const [px, py] = run[0].split(','); chart.appendChild(svg('circle', {cx: px, cy: py, r: 2, fill: colour, 'data-label': s.label})); }
      run = [];
    };
    for (const [t, v] of s.points) {
      if (v === null || t < start) { flush(); continue; }
      run.push(x(t).toFixed(1) + ',' + y(v).toFixed(1));
      drawn.push([x(t), y(v), t, v, s.label, colour]);
    }
    flush();
    const keyItem = document.createElement('span');
    const swatch = document.createElement('i');
    swatch.style.background = colour;
    keyItem.appendChild(swatch);
    keyItem.appendChild(document.createTextNode(s.label));
    legend.appendChild(keyItem);
  });
  const box = document.createElement('div');
  box.className = 'chart';
  box.dataset.key = key;
  box.appendChild(chart);
  const tip = document.createElement('div');
  tip.className = 'tip';
  tip.hidden = true;
  box.appendChild(tip);
  const marker = svg('circle', {class: 'marker', r: 4, fill: 'none', 'stroke-width': 2, visibility: 'hidden'});
  chart.appendChild(marker);
  // The point nearest (px, py): nearest in time first, then the line nearest in value.
  box.showAt = (px, py) => {
    let best = null, bestDistance = Infinity;
    for (const point of drawn) {
      const distance = Math.abs(point[0] - px) * 4 + Math.abs(point[1] - py);
      if (distance < bestDistance) { best = point; bestDistance = distance; }
    }
    if (!best) { box.hide(); return; }
    const [bx, by, t, v, label, colour] = best;
    tip.replaceChildren(document.createTextNode(label), document.createElement('br'),
        document.createTextNode(clock(t, true) + ' \u00b7 ' + shown(v) + unit));
    tip.hidden = false;
    tip.style.left = Math.max(0, Math.min(bx + 10, width - tip.offsetWidth - 2)) + 'px';
    tip.style.top = Math.max(0, by - tip.offsetHeight - 8) + 'px';
    marker.setAttribute('cx', bx);
    marker.setAttribute('cy', by);
    marker.setAttribute('stroke', colour);
    marker.setAttribute('visibility', 'visible');
  };
  box.hide = () => { tip.hidden = true; marker.setAttribute('visibility', 'hidden'); };
  const follow = event => {
    const bounds = chart.getBoundingClientRect();
    hover = {key, px: (event.clientX - bounds.left) * width / bounds.width,
             py: (event.clientY - bounds.top) * height / bounds.height};
    box.showAt(hover.px, hover.py);
  };
  chart.addEventListener('pointermove', follow);
  chart.addEventListener('pointerdown', follow);
  chart.addEventListener('pointerleave', () => { hover = null; box.hide(); });
  section.appendChild(box);
  section.appendChild(legend);
  return section;
}

function drawPlots(fleet) {
  const groups = new Map();
  const add = (key, title, unit, label, points) => {
    if (!groups.has(key)) groups.set(key, {title, unit, series: []});
    groups.get(key).series.push({label, points});
  };
  for (const item of fleet.instruments) {
    add('latency', 'Latency of a probe (ms)', ' ms', item.address, item.latency);
    for (const r of item.registers) {
      add(item.module + '/' + r.name, r.name + ' (register ' + r.register + ', page ' + r.page + ')' +
          (r.help ? ': ' + r.help : ''), '', item.address, r.points);
    }
  }
  const area = document.getElementById('plots');
  const width = Math.max(240, Math.floor(area.clientWidth) - 2);
  const plots = document.createDocumentFragment();
  for (const [key, group] of groups) {
    plots.appendChild(plot(key, group.title, group.unit, group.series, fleet.now, width));
  }
  area.replaceChildren(plots);
  if (hover) {
    const box = [...area.querySelectorAll('.chart')].find(b => b.dataset.key === hover.key);
    if (box) box.showAt(hover.px, hover.py);
  }
}

async function refresh() {
  let wait = 5000;
  try {
    const response = await fetch('api/fleet', {cache: 'no-store'});
    if (!response.ok) throw new Error('HTTP ' + response.status);
    const fleet = await response.json();
    lastFleet = fleet;
    drawTable(fleet);
    drawPlots(fleet);
    wait = Math.max(1000, Math.min(5000, fleet.intervalSeconds * 1000 / 2));
  } catch (error) {
    const summary = document.getElementById('summary');
    summary.textContent = 'the exporter cannot be reached: ' + error.message;
    summary.className = 'alarm';
  }
  setTimeout(refresh, wait);
}

// The plots are drawn at the page's width, so again when it changes.
let resizing = null;
window.addEventListener('resize', () => {
  clearTimeout(resizing);
  resizing = setTimeout(() => { if (lastFleet) drawPlots(lastFleet); }, 100);
});

refresh();
)js";

}  // namespace qvctl
