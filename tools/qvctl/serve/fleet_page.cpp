/*
 * Holds the fleet page as three string constants, whose script does the work in the browser.
 * refresh() fetches api/fleet, rebuilds the table and plots from the answer, and sets the timer
 * for its next run only when done, so its requests do not overlap. The wait is half the polling
 * interval, held between 1 and 5 s: 4 s gives 2 s, 60 s gives 5 s. When the fetch fails, the old
 * table and plots stay and the summary line turns to an alarm. drawPlots() groups register series
 * by module and register name, so instruments sharing a module share its plots.
 */
#include "fleet_page.h"

namespace qvctl {

// The script finds its places by the ids summary, fleet and plots, and drawTable() fills seven
// cells a row in the order of these headings, so a column must change in both. With defer the
// script runs once the page is parsed and those elements exist. The links and the fetch are
// relative, so they follow the path the page is served under. The array can be used from other
// files because fleet_page.h, included above, declares it extern; a const array at namespace scope
// is otherwise local to its file.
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

// The class names match those the script sets: a row is up, down or waiting, and waiting has no
// rule, so it stays plain. The reason cell may wrap, since its text can be long, while the other
// cells stay on one line and a wide table scrolls inside .scroll. SVG fills a polyline by default,
// so fill: none is what makes a plot a line. Stroke colours come from the script, one per series
// and starting again after ten; the legend's empty i elements need inline-block to take a width
// and height and show them.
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
svg.plot { width: 100%; height: 10em; background: #fafafa; border: 1px solid #ddd; }
svg.plot polyline { fill: none; stroke-width: 1.5; }
svg.plot text { font-size: 10px; fill: #555; }
.legend span { display: inline-block; margin-right: 1em; font-size: 0.8em; }
.legend i { display: inline-block; width: 0.8em; height: 0.8em; margin-right: 0.3em; }
)css";

// Everything from the instruments or the config reaches the document as text nodes and
// attribute values set through the DOM, never as markup.
const char kFleetPageScript[] = R"js('use strict';
const SVG = 'http://www.w3.org/2000/svg';
const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2',
                 '#7f7f7f', '#bcbd22', '#17becf'];

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '\u2013' : String(text);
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
    cell(row, item.address);
    cell(row, state === 'down' ? 'DOWN' : state, 'state');
    cell(row, item.boardId);
    cell(row, item.firmware);
    cell(row, item.mac);
    cell(row, item.latencyMs === null ? null : item.latencyMs.toFixed(1) + ' ms');
    let reason = item.lastFailure;
    if (reason && item.up) reason += ' (at ' + new Date(item.lastFailureTime).toLocaleTimeString() + ')';
    cell(row, reason || '', 'reason');
    rows.appendChild(row);
  }
  body.replaceChildren(rows);
  const summary = document.getElementById('summary');
  const total = fleet.instruments.length;
  summary.textContent = (total - down) + ' of ' + total + ' up' + (down ? ', ' + down + ' DOWN' : '') +
      ' \u00b7 polled every ' + fleet.intervalSeconds + ' s \u00b7 ' + new Date(fleet.now).toLocaleTimeString();
  summary.className = down ? 'alarm' : '';
}

function svg(name, attributes) {
  const element = document.createElementNS(SVG, name);
  for (const key in attributes) element.setAttribute(key, attributes[key]);
  return element;
}

// One plot: a line per instrument over the last hour, value axis fitted to the data.
function plot(title, series, now) {
  const section = document.createElement('div');
  const heading = document.createElement('h2');
  heading.textContent = title;
  section.appendChild(heading);
  const width = 600, height = 160, left = 48, bottom = 16;
  // The last hour, or less while the history is shorter (a minute at least).
  let first = now;
  for (const s of series) if (s.points.length) first = Math.min(first, s.points[0][0]);
  const start = Math.max(now - 3600 * 1000, Math.min(first, now - 60 * 1000));
  let low = Infinity, high = -Infinity;
  for (const s of series) for (const [, v] of s.points) if (v !== null) { low = Math.min(low, v); high = Math.max(high, v); }
  if (low === Infinity) { low = 0; high = 1; }
  if (high === low) { high += 1; low -= 1; }
  const pad = (high - low) * 0.05;
  low -= pad; high += pad;
  const x = t => left + (t - start) / (now - start) * (width - left - 4);
  const y = v => 4 + (high - v) / (high - low) * (height - bottom - 8);
  const chart = svg('svg', {class: 'plot', viewBox: '0 0 ' + width + ' ' + height, preserveAspectRatio: 'none'});
  chart.appendChild(svg('line', {x1: left, y1: height - bottom, x2: width, y2: height - bottom, stroke: '#999'}));
  for (const [v, label] of [[high, high], [low, low]]) {
    const text = svg('text', {x: 2, y: y(v) + 4});
    text.textContent = Number(label.toPrecision(6)).toString();
    chart.appendChild(text);
  }
  const axis = svg('text', {x: left, y: height - 3});
  const minutes = Math.round((now - start) / 60000);
  axis.textContent = '\u2212 ' + (minutes >= 60 ? '1 h' : minutes + ' min');
  chart.appendChild(axis);
  const legend = document.createElement('div');
  legend.className = 'legend';
  series.forEach((s, index) => {
    const colour = COLOURS[index % COLOURS.length];
    // A gap where a value could not be read.
    let run = [];
    const flush = () => {
      if (run.length > 1) chart.appendChild(svg('polyline', {points: run.join(' '), stroke: colour}));
      if (run.length === 1) { const [px, py] = run[0].split(','); chart.appendChild(svg('circle', {cx: px, cy: py, r: 2, fill: colour})); }
      run = [];
    };
    for (const [t, v] of s.points) {
      if (v === null || t < start) { flush(); continue; }
      run.push(x(t).toFixed(1) + ',' + y(v).toFixed(1));
    }
    flush();
    const key = document.createElement('span');
    const swatch = document.createElement('i');
    swatch.style.background = colour;
    key.appendChild(swatch);
    key.appendChild(document.createTextNode(s.label));
    legend.appendChild(key);
  });
  section.appendChild(chart);
  section.appendChild(legend);
  return section;
}

function drawPlots(fleet) {
  const groups = new Map();
  const add = (key, title, label, points) => {
    if (!groups.has(key)) groups.set(key, {title, series: []});
    groups.get(key).series.push({label, points});
  };
  for (const item of fleet.instruments) {
    add('latency', 'Latency of a probe (ms)', item.address, item.latency);
    for (const r of item.registers) {
      add(item.module + '/' + r.name, r.name + ' (register ' + r.register + ', page ' + r.page + ')' +
          (r.help ? ': ' + r.help : ''), item.address, r.points);
    }
  }
  const plots = document.createDocumentFragment();
  for (const group of groups.values()) plots.appendChild(plot(group.title, group.series, fleet.now));
  document.getElementById('plots').replaceChildren(plots);
}

async function refresh() {
  let wait = 5000;
  try {
    const response = await fetch('api/fleet', {cache: 'no-store'});
    if (!response.ok) throw new Error('HTTP ' + response.status);
    const fleet = await response.json();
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

refresh();
)js";

}  // namespace qvctl
