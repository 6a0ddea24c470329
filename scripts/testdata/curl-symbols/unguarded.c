/* The name check reads these lines as text, and none sits under a version guard, so any newer or
   unknown name here must fail it. */
A stand-in for agent code that the libcurl name check must refuse: a 7.73 option, a 7.83
function, and a name no libcurl has. The guarded names and old names alone would pass.
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, "X25519");
  curl_easy_header(h, "Date", 0, CURLH_HEADER, -1, &header);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_no_such_function(h);
