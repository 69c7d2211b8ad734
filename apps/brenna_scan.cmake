corvalent_app(brenna_scan DEPS corvalent_trace)
