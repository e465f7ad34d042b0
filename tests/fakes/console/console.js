// The local console: the program's capture commands behind buttons, and what its events say.
// Its state goes to the fake service's "/report" as "console", where scripts and tests read it.
(function () {
  'use strict';
  var k = window.__KESTRUM__;
  var $ = function (id) { return document.getElementById(id); };
  var state = {
    signedIn: null, capturing: false, paused: false, meetingId: null, mode: null,
    deviceName: null, inputs: [], outputs: [], levelEvents: 0, hearing: false, lines: [], saved: [],
    answers: {}, notices: []
  };
  var CHANNELS = ['Microphone', 'System audio'];

  function post(path, body) {
    return fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                         body: JSON.stringify(body || {}) });
  }

  // At most one report in flight; the latest state always follows.
  var reporting = false, again = false;
  function report() {
    if (reporting) { again = true; return; }
    reporting = true;
    state.buttons = {};
    ['start', 'pause', 'resume', 'stop', 'chat', 'voice'].forEach(function (id) {
      var r = $(id).getBoundingClientRect();
      state.buttons[id] = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    state.viewport = { width: window.innerWidth, height: window.innerHeight };
    post('/report', { name: 'console', answer: state }).catch(function () {}).then(function () {
      reporting = false;
      if (again) { again = false; report(); }
    });
  }

  function invoke(command, args) {
    if (!k) return Promise.reject('the page has no global interface');
    return k.core.invoke(command, args || {}).then(function (value) {
      answered(command, true, value);
      return value;
    }, function (error) {
      answered(command, false, error);
      throw error;
    });
  }

  function answered(command, ok, value) {
    $('answer').textContent = command + (ok ? ': done' : ': failed: ' + String(value));
    state.answers[command] = { ok: ok, value: ok ? value : String(value) };
    report();
  }

  function notice(text) {
    $('notice').textContent = text;
    state.notices.push(text);
    report();
  }

  function render() {
    var s = $('status');
    var text = state.capturing ? 'capturing' : state.paused ? 'paused' : 'not capturing';
    if (state.mode && (state.capturing || state.paused)) text += ' · ' + state.mode;
    if (state.meetingId) text += ' · meeting ' + state.meetingId;
    if (state.deviceName) text += ' · ' + state.deviceName;
    s.textContent = text;
    s.className = state.capturing ? 'on' : '';
    var idle = !state.capturing && !state.paused;
    $('start').disabled = !idle;
    $('chat').disabled = !idle;
    $('voice').disabled = !idle;
    $('pause').disabled = !(state.capturing && state.mode === 'notes');
    $('resume').disabled = !state.paused;
    $('stop').disabled = idle;
    // Flat, for scripts that watch for a capture start.
    var capture = { capturing: state.capturing, hearing: state.hearing, mode: state.mode,
                    paused: state.paused };
    if (JSON.stringify(capture) !== lastCapture) {
      lastCapture = JSON.stringify(capture);
      post('/report', { name: 'capture', answer: capture }).catch(function () {});
    }
    report();
  }
  var lastCapture = null;

  function listDevices(id, names) {
    var list = $(id);
    list.textContent = '';
    names.forEach(function (name) {
      var li = document.createElement('li');
      li.textContent = name;
      list.appendChild(li);
    });
    if (!names.length) {
      var none = document.createElement('li');
      none.className = 'none';
      none.textContent = 'none reported yet';
      list.appendChild(none);
    }
  }

  function addDevice(kind, name) {
    if (!name) return;
    var names = kind === 'input' ? state.inputs : state.outputs;
    if (names.indexOf(name) >= 0) return;
    names.push(name);
    listDevices(kind === 'input' ? 'inputs' : 'outputs', names);
    report();
  }

  function meter(id, bands) {
    var bars = $(id);
    if (!bands) { bars.textContent = ''; return; }
    while (bars.children.length < bands.length) bars.appendChild(document.createElement('div'));
    for (var i = 0; i < bands.length; i++)
      bars.children[i].style.height = Math.round(Math.min(1, Math.max(0, bands[i])) * 36) + 'px';
  }

  function line(list, channel, start, text) {
    var li = document.createElement('li');
    var who = document.createElement('span');
    who.className = 'who ch' + channel;
    who.textContent = CHANNELS[channel] || 'Voice';
    var time = document.createElement('span');
    time.className = 'time';
    // segments carry wall-clock seconds
    time.textContent = typeof start === 'number' ? new Date(start * 1000).toLocaleTimeString() : '';
    li.appendChild(who);
    li.appendChild(time);
    li.appendChild(document.createTextNode(text));
    list.appendChild(li);
    list.scrollTop = list.scrollHeight;
  }

  function segmentText(segment) {
    var alternatives = segment && segment.channel && segment.channel.alternatives;
    return alternatives && alternatives.length ? alternatives[0].transcript || '' : '';
  }

  function onSegment(segment) {
    var text = segmentText(segment);
    var channel = segment.channel_index ? segment.channel_index[0] : 0;
    if (!text) return;
    if (!segment.is_final) {
      $('interim').textContent = (CHANNELS[channel] || '') + ': ' + text;
      return;
    }
    $('interim').textContent = '';
    state.lines.push({ channel: channel, start: segment.start, text: text });
    line($('live'), channel, segment.start, text);
    report();
  }

  // The transcript the service holds for the meeting, shown beside the live one.
  function pollSaved() {
    var id = state.meetingId;
    var next = function () { setTimeout(pollSaved, 1000); };
    if (!id) return next();
    fetch('/console/saved/' + encodeURIComponent(id), { cache: 'no-store' })
      .then(function (r) { return r.ok ? r.json() : { segments: [] }; })
      .then(function (held) {
        var texts = held.segments.map(segmentText);
        if (id === state.meetingId && texts.join('\n') !== state.saved.join('\n')) {
          state.saved = texts;
          var list = $('saved');
          list.textContent = '';
          held.segments.forEach(function (s) {
            line(list, s.channel_index ? s.channel_index[0] : 0, s.start, segmentText(s));
          });
          report();
        }
      })
      .catch(function () {})
      .then(next);
  }

  function startNotes(meetingId) {
    return invoke('start_mixed_capture', { meetingId: meetingId, mode: 'notes' })
      .then(function () { return invoke('set_transcriber_role', { isTranscriber: true }); });
  }

  function bind(id, action) {
    $(id).addEventListener('click', function () {
      Promise.resolve().then(action).catch(function () {}).then(render);
    });
  }

  bind('start', function () {
    return post('/console/meetings')
      .then(function (r) { return r.json(); })
      .then(function (meeting) {
        state.meetingId = meeting.id;
        state.lines = [];
        state.saved = [];
        $('live').textContent = '';
        $('saved').textContent = '';
        return startNotes(meeting.id);
      });
  });
  bind('pause', function () {
    return invoke('stop_mixed_capture', { isPause: true }).then(function () { state.paused = true; });
  });
  bind('resume', function () {
    return startNotes(state.meetingId).then(function () { state.paused = false; });
  });
  bind('stop', function () {
    return invoke('stop_mixed_capture', {}).then(function () { state.paused = false; });
  });
  bind('chat', function () { return invoke('start_mixed_capture', { mode: 'chat' }); });
  bind('voice', function () { return invoke('start_mixed_capture', { mode: 'voice' }); });

  fetch('/api/users/me').then(function (r) { return r.json(); }).then(function (me) {
    state.signedIn = me.email;
    $('user').textContent = 'Signed in as ' + me.name + ' (' + me.email + ')';
    report();
  }, function () { $('user').textContent = 'Not signed in'; });

  if (!k) {
    notice('Open this page in the program: it needs the program\'s global interface.');
    render();
    return;
  }

  var listens = [
    ['capture_status_changed', function (p) {
      state.capturing = !!p.isCapturing;
      if (p.isCapturing) state.paused = false;
      if (p.mode) state.mode = p.mode;
      if (p.meetingId) state.meetingId = p.meetingId;
      if (p.deviceName) { state.deviceName = p.deviceName; addDevice('input', p.deviceName); }
      if (!p.isCapturing) {
        state.hearing = false;
        meter('mic-meter', null);
        meter('system-meter', null);
      }
      render();
    }],
    ['audio_levels', function (p) {
      state.levelEvents += 1;
      // the capture's audio runs: what a player of test audio waits for
      if (!state.hearing && state.capturing) { state.hearing = true; render(); }
      meter('mic-meter', p.bands);
      meter('system-meter', p.system);
      if (state.levelEvents % 20 === 1) report();
    }],
    ['transcript_segment', onSegment],
    ['voice_mode_transcription', function (p) {
      state.lines.push({ channel: 'voice', text: p.transcript });
      line($('live'), 'voice', null, p.transcript);
      report();
    }],
    ['mic_device_changed', function (p) {
      addDevice(p.is_input ? 'input' : 'output', p.device_name);
    }],
    ['mic_state_changed', function (p) { addDevice('input', p.device_name); }],
    ['audio_capture_error', function (p) { notice(p.userMessage || p.errorType); }],
    ['capture_input_silent', function (p) {
      notice('The ' + p.kind + ' input is silent (' + p.silentSecs + ' s)');
    }],
    ['capture_input_muted', function (p) { notice((p.deviceName || 'The microphone') + ' is muted'); }],
    ['capture_input_unmuted', function () { notice('The microphone is unmuted'); }],
    ['capture_primary_lost', function () { notice('Another device now saves this meeting'); }],
    ['no_transcriptions_processed', function () { notice('No speech was transcribed'); }]
  ];
  listens.reduce(function (done, entry) {
    return done.then(function () {
      return k.event.listen(entry[0], function (e) { entry[1](e.payload || {}); });
    });
  }, Promise.resolve())
    .then(function () { return invoke('get_capture_state', {}); })
    .then(function (s) {
      state.capturing = !!s.is_capturing;
      state.meetingId = s.meeting_id || state.meetingId;
      state.mode = s.mode;
    })
    .catch(function (e) { notice('Could not read the capture state: ' + e); })
    .then(function () {
      render();
      return post('/report', { name: 'loaded', answer: { ok: true, value: location.href } });
    })
    .catch(function () {})
    .then(pollSaved);
})();
