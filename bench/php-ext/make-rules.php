<?php
// Writes a rules.yaml of N rules for the module benchmark, none of which matches the
// benchmark's calls. Most rules watch other call histories and fail on their detection;
// every tenth one watches the benchmark's own category and fails only on its parameter
// pattern, so the checks after the detection run too.
// usage: php make-rules.php N > rules.yaml
$count = (int)($argv[1] ?? 0);
if ($count < 1) {
    fwrite(STDERR, "usage: php make-rules.php N > rules.yaml\n");
    exit(2);
}
echo <<<'YAML'
preffix:
  - e: [system, exec, passthru, shell_exec]
  - d: [base64_decode, gzinflate]
  - f: [fopen, include, file_put_contents]
  - t: [str_rot13]

rules_group:
  - group:
      group_id: 1
      group_name: bench
      app_name_id: 0
      enabled: yes

rules:

YAML;
for ($i = 1; $i <= $count; $i++) {
    $id = 10000 + $i;
    switch ($i % 10) {
        case 0: // the benchmark's category: the parameter decides
            $funcs = 'str_rot13';
            $detection = "'c:t'";
            $extra = "      check_buf: 'r:forbidden-$i\\b'\n";
            break;
        case 1:
        case 2:
        case 3:
            $funcs = 'system, exec';
            $detection = "'s:e|d|'";
            $extra = '';
            break;
        case 4:
        case 5:
            $funcs = 'fopen';
            $detection = "'c:f'";
            $extra = "      check_buf: 's:/etc/secret-$i'\n";
            break;
        default: // regular expressions over the call history
            $funcs = 'system, passthru';
            $detection = "'r:e\\|(d\\||f\\|){1,3}'";
            $extra = "      check_buf: 'r:payload-$i'\n";
    }
    echo "  - rule:\n",
        "      id: $id\n",
        "      description: Bench rule $i\n",
        "      group_id: 1\n",
        "      level: 2\n",
        "      action: BLOCK\n",
        "      funcname: \"$funcs\"\n",
        "      detection: $detection\n",
        $extra;
}
