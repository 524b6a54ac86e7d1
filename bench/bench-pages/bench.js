// Timing helpers shared by the bridge page and the bare-webview echo page, so both sides are measured alike.
'use strict';

var KovaBench = (function () {
  function params() {
    var query = new URLSearchParams(location.search);
    function number(name, fallback) {
      var value = Number(query.get(name));
      return Number.isFinite(value) && value > 0 ? value : fallback;
    }
    return { calls: number('calls', 2000), warmup: number('warmup', 200), events: number('events', 100000),
             bursts: number('bursts', 5) };
  }

  // Nearest-rank percentile of an ascending array.
  function percentile(sorted, q) {
    var rank = Math.ceil(q * sorted.length);
    return sorted[Math.min(sorted.length, Math.max(1, rank)) - 1];
  }

  function summary(samples) {
    var sorted = samples.slice().sort(function (a, b) { return a - b; });
    var total = 0;
    for (var i = 0; i < sorted.length; i++) total += sorted[i];
    return { n: sorted.length, min_ms: sorted[0], p50_ms: percentile(sorted, 0.5), p90_ms: percentile(sorted, 0.9),
             p99_ms: percentile(sorted, 0.99), max_ms: sorted[sorted.length - 1], mean_ms: total / sorted.length };
  }

  // The smallest step performance.now() shows here: engines coarsen it, and a step near a round trip's length
  // would make per-call figures meaningless.
  function timerStepMs() {
    var best = Infinity, steps = 0, last = performance.now();
    for (var spins = 0; spins < 5000000 && steps < 50; spins++) {
      var now = performance.now();
      if (now > last) {
        best = Math.min(best, now - last);
        last = now;
        steps++;
      }
    }
    return best;
  }

  // Times `calls` sequential round trips of each function of `kinds` (name -> call(i), which must resolve to {v: i}),
  // after `warmup` untimed ones; the kinds take turns call by call, so the engine's warming up falls on all alike.
  async function roundTrips(kinds, calls, warmup) {
    var names = Object.keys(kinds);
    var samples = {};
    names.forEach(function (name) { samples[name] = new Array(calls); });
    for (var w = 0; w < warmup; w++) {
      for (var k = 0; k < names.length; k++) await kinds[names[k]](-1 - w);
    }
    for (var i = 0; i < calls; i++) {
      for (var n = 0; n < names.length; n++) {
        var started = performance.now();
        var reply = await kinds[names[n]](i);
        samples[names[n]][i] = performance.now() - started;
        if (!reply || reply.v !== i) throw new Error(names[n] + ' call ' + i + ' came back as ' + JSON.stringify(reply));
      }
    }
    var step = timerStepMs();
    var result = {};
    names.forEach(function (name) {
      result[name] = summary(samples[name]);
      result[name].timer_step_ms = step;
    });
    return result;
  }

  return { params: params, summary: summary, roundTrips: roundTrips };
})();
