// The local console: the program's capture commands behind buttons, and what its events say.
// Its state goes to the fake service's "/report" as "console", where scripts and tests read it;
// each notice also goes to "/console/notices", which scripts/run prints.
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
  var MODES = { notes: 'Notes', chat: 'Chat', voice: 'Voice' };
  // Set by this page's own Stop and Pause, so that a stop it did not ask for can be told apart.
  var stopRequested = false;
  // The notices told since the capture started or things last got better.
  var told = {};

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
    state.answers[command] = { ok: ok, value: ok ? value : String(value) };
    report();
  }

  function said(text) {
    $('answer').textContent = text;
    report();
  }

  // What the program told this page about hearing or saving; `better` for good news. A notice
  // the program repeats (a silent microphone reports every second) is told once.
  function notice(text, better) {
    if (told[text]) return;
    if (better) told = {};
    told[text] = true;
    var at = new Date().toLocaleTimeString();
    $('notice').textContent = text;
    $('notice').className = better ? 'better' : 'problem';
    var li = document.createElement('li');
    li.textContent = at + ' ' + text;
    var list = $('notices');
    list.insertBefore(li, list.firstChild);
    while (list.children.length > 6) list.removeChild(list.lastChild);
    state.notices.push(text);
    post('/console/notices', { text: text }).catch(function () {});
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
    $('wait').hidden = !(state.capturing && state.mode === 'notes');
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
      none.textContent = 'none named yet';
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

  // Five bands, each a track filled from the bottom; the words beside say what that means.
  function meter(id, bands, idleText) {
    var bars = $(id);
    var level = $(id.replace('-meter', '-level'));
    while (bars.children.length < 5) bars.appendChild(document.createElement('div'));
    var loudest = 0;
    for (var i = 0; i < bars.children.length; i++) {
      var v = bands ? Math.min(1, Math.max(0, bands[i] || 0)) : 0;
      if (v > loudest) loudest = v;
      var pct = Math.round(v * 100);
      bars.children[i].style.background =
          'linear-gradient(to top, #0577c9 ' + pct + '%, #e3e8ee ' + pct + '%)';
    }
    level.textContent = !bands ? idleText : loudest < 0.02 ? 'silent' : 'hearing sound';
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
      .then(function () {
        told = {};  // a new capture: what it reports is news again
        return invoke('set_transcriber_role', { isTranscriber: true }).catch(function (e) {
          throw { said: 'Capture started, but this device does not transcribe the meeting: ' +
                        why(e) };
        });
      });
  }

  function why(error) {
    var text = String(error && error.message || error);
    return text.charAt(0).toLowerCase() + text.slice(1);
  }

  // A button's work, and what the "Last action" line says once it is done or has failed.
  function bind(id, action, done, failed) {
    $(id).addEventListener('click', function () {
      Promise.resolve().then(action)
        .then(function () { said(typeof done === 'function' ? done() : done); },
              function (e) { said(e && e.said ? e.said : failed + ': ' + why(e)); })
        .then(render);
    });
  }
  function stopping(pause) {
    stopRequested = true;
    return invoke('stop_mixed_capture', pause ? { isPause: true } : {})
      .catch(function (e) { stopRequested = false; throw e; });
  }

  bind('start', function () {
    return post('/console/meetings')
      .then(function (r) {
        if (!r.ok) throw 'the service made no meeting (' + r.status + ')';
        return r.json();
      })
      .then(function (meeting) {
        state.meetingId = meeting.id;
        state.lines = [];
        state.saved = [];
        $('live').textContent = '';
        $('saved').textContent = '';
        return startNotes(meeting.id);
      });
  }, 'Notes started: what is said now is transcribed and saved', 'Notes did not start');
  bind('pause', function () {
    return stopping(true).then(function () { state.paused = true; });
  }, 'Notes paused: nothing is heard until Resume', 'Notes did not pause');
  bind('resume', function () {
    return startNotes(state.meetingId).then(function () { state.paused = false; });
  }, 'Notes resumed in the same meeting', 'Notes did not resume');
  var stoppedMode = null;
  bind('stop', function () {
    stoppedMode = MODES[state.mode] || 'Capture';
    return stopping(false).then(function () { state.paused = false; });
  }, function () { return stoppedMode + ' stopped'; }, 'Did not stop');
  bind('chat', function () { return invoke('start_mixed_capture', { mode: 'chat' }); },
       'Chat started: speak to the assistant', 'Chat did not start');
  bind('voice', function () { return invoke('start_mixed_capture', { mode: 'voice' }); },
       'Voice started: speak, and your words are typed', 'Voice did not start');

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
      var unasked = !p.isCapturing && state.capturing && !stopRequested;
      var stopped = MODES[state.mode] || 'Capture';
      if (!p.isCapturing) stopRequested = false;
      state.capturing = !!p.isCapturing;
      if (p.isCapturing) state.paused = false;
      if (p.mode) state.mode = p.mode;
      if (p.meetingId) state.meetingId = p.meetingId;
      if (p.deviceName) { state.deviceName = p.deviceName; addDevice('input', p.deviceName); }
      if (!p.isCapturing) {
        state.hearing = false;
        meter('mic-meter', null, 'not capturing');
        meter('system-meter', null, 'not capturing');
      }
      render();
      if (unasked) {
        notice(stopped + ' stopped, not from this page: nothing more is heard or saved. The ' +
               'program stops by itself when the speech service has not answered for about ' +
               'two and a half minutes, and when it quits. Start again to go on.');
      }
    }],
    ['audio_levels', function (p) {
      state.levelEvents += 1;
      // the capture's audio runs: what a player of test audio waits for
      if (!state.hearing && state.capturing) { state.hearing = true; render(); }
      meter('mic-meter', p.bands, 'not capturing');
      meter('system-meter', p.system, 'not recorded in this mode');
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
    ['audio_capture_error', function (p) {
      notice('Audio problem: ' + (p.userMessage || 'the audio could not be recorded') +
             (p.userMessage ? '' : ' (' + p.errorType + ')'));
    }],
    ['mic_recovered', function () { notice('The microphone works again', true); }],
    ['capture_input_silent', function (p) {
      notice(p.kind === 'exact_zero'
        ? 'The microphone has sent no sound at all for ' + p.silentSecs + ' seconds: it may be ' +
          'switched off, or Kestrum may not be allowed to use it'
        : 'The microphone has heard almost nothing for ' + p.silentSecs + ' seconds: check ' +
          'that it is the one you speak into');
    }],
    // also sent as a capture ends, which is no news
    ['capture_input_recovered', function () {
      if (state.capturing) notice('The program no longer reports the microphone silent', true);
    }],
    ['capture_input_muted', function (p) {
      notice((p.deviceName || 'The microphone') + ' is muted: your side is not being heard');
    }],
    ['capture_input_unmuted', function () {
      notice('The microphone is unmuted: your side is heard again', true);
    }],
    ['mic-permission-lost', function () {
      notice('The microphone has sent only silence for over a second: if you are speaking, ' +
             'Kestrum may not be allowed to use it');
    }],
    ['system-audio-permission-lost', function () {
      notice('The system audio has stopped arriving: Kestrum may not be allowed to record it, ' +
             'so the other side of the call may not be heard');
    }],
    ['capture_primary_lost', function () {
      notice('Another device now saves this meeting: this one no longer saves its transcript');
    }],
    ['no_transcriptions_processed', function () {
      notice('No speech has been heard in this meeting for 12 hours: its transcript is no ' +
             'longer saved');
    }]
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
    .catch(function (e) { said('Could not read whether a capture runs: ' + why(e)); })
    .then(function () {
      meter('mic-meter', null, 'not capturing');
      meter('system-meter', null, 'not capturing');
      render();
      return post('/report', { name: 'loaded', answer: { ok: true, value: location.href } });
    })
    .catch(function () {})
    .then(pollSaved);
})();
